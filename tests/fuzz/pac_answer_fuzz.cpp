// The answers of a PAC script.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/pac_answer.h"

using kestrun::PacEntry;
using kestrun::ParsePacAnswer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    std::string again;
    const auto entries = ParsePacAnswer(text);
    for (const PacEntry& entry : entries) {
        if (entry.text.find(';') != std::string::npos) abort();
        if (entry.proxy) {
            const kestrun::ProxyUrl& proxy = *entry.proxy;
            if (proxy.host.empty() || proxy.port < 1 || proxy.port > 65535) abort();
            if (!proxy.userinfo.empty()) abort();
            if (proxy.scheme != "http" && proxy.scheme != "https" && proxy.scheme != "socks5" &&
                proxy.scheme != "socks4a") {
                abort();
            }
        } else if (entry.text != "DIRECT") {
            abort();
        }
        again += entry.text;
        again += ';';
    }
    // The entries' texts read back as the same entries.
    const auto reread = ParsePacAnswer(again);
    if (reread.size() != entries.size() && !(entries.empty() && reread.size() == 1)) abort();
    for (size_t i = 0; i < entries.size() && i < reread.size(); ++i) {
        if (reread[i].text != entries[i].text) abort();
        if (entries[i].proxy.has_value() != reread[i].proxy.has_value()) abort();
        if (entries[i].proxy && (entries[i].proxy->host != reread[i].proxy->host ||
                                 entries[i].proxy->port != reread[i].proxy->port)) {
            abort();
        }
    }
    return 0;
}
