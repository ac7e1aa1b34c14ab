// The networksetup readers: the service listing, the proxy query and the log rendering.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "netproxy/parse.h"

using namespace kestrun::netproxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    for (const kestrun::TextMap& record : ParseServiceListing(text)) {
        for (const auto& [key, value] : record) {
            if (key == kServiceNameKey) continue;
            // Keys and values are trimmed and, being cut at every ":", hold none.
            if (TrimSpace(key) != key || TrimSpace(value) != value) abort();
            if (key.find(':') != std::string::npos || value.find(':') != std::string::npos) {
                abort();
            }
        }
    }

    kestrun::TextMap query = ParseProxyQuery(text);
    for (const auto& [key, value] : query) {
        if (TrimSpace(key) != key || TrimSpace(value) != value) abort();
        if (key.find(':') != std::string::npos || key.find('\n') != std::string::npos) abort();
    }

    std::string trimmed = TrimSpace(text);
    if (TrimSpace(trimmed) != trimmed || trimmed.size() > size) abort();

    std::string masked = MaskPassword(text);
    (void)RenderVariables({{"https_proxy", std::string(text)}, {"http_proxy", masked}});
    return 0;
}
