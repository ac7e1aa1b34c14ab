// The proxy-environment rules: proxy values, the exclusion-list matcher and the choice.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/proxy_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Input: proxy value NUL exclusion list NUL host
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t first = input.find('\0');
    std::string_view value = input.substr(0, first);
    std::string_view rest = first == std::string_view::npos ? "" : input.substr(first + 1);
    size_t second = rest.find('\0');
    std::string_view noProxy = rest.substr(0, second);
    std::string_view host = second == std::string_view::npos ? "" : rest.substr(second + 1);

    if (auto proxy = kestrun::ParseProxyUrl(value)) {
        if (proxy->host.empty() || proxy->port <= 0 || proxy->port > 65535) abort();
        (void)kestrun::ProxyUrlForCurl(*proxy);
    }
    bool bypass = kestrun::BypassProxy(noProxy, host, 443);
    if (kestrun::BypassProxy("*", host, 443) != true) abort();
    if (host == "localhost" && !bypass) abort();

    kestrun::ProxyEnvironment settings{std::string(value), std::string(value), std::string(noProxy),
                                       false};
    for (bool viaHttp : {false, true}) {
        kestrun::ProxyChoice choice = kestrun::ChooseProxy(settings, "https", host, 443, viaHttp);
        // An excluded host is always reached directly and without error.
        if (bypass && (choice.proxy.has_value() || !choice.error.empty())) abort();
    }
    return 0;
}
