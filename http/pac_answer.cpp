#include "http/pac_answer.h"

#include "common/text.h"

namespace kestrun {
namespace {

/// The proxy scheme of a PAC keyword (lower case), or empty for DIRECT and unknown keywords.
std::string_view schemeOf(std::string_view keyword) {
    if (keyword == "proxy" || keyword == "http") return "http";
    if (keyword == "https") return "https";
    if (keyword == "socks" || keyword == "socks5") return "socks5";
    if (keyword == "socks4") return "socks4a";
    return {};
}

/// True for the blanks a script may put around and inside an entry.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace

std::vector<PacEntry> ParsePacAnswer(std::string_view answer) {
    std::vector<PacEntry> entries;
    bool anyEntry = false;
    for (std::string_view piece : Split(answer, ';')) {
        std::string_view entry = TrimAsciiSpace(piece);
        if (entry.empty()) continue;
        anyEntry = true;
        size_t blank = 0;
        while (blank < entry.size() && !isBlank(entry[blank])) ++blank;
        const std::string keyword = AsciiLower(entry.substr(0, blank));
        const std::string_view address = TrimAsciiSpace(entry.substr(blank));
        if (keyword == "direct") {
            if (address.empty()) entries.push_back({std::nullopt, "DIRECT"});
            continue;
        }
        const std::string_view scheme = schemeOf(keyword);
        if (scheme.empty() || address.empty()) continue;
        // One host and port: no second word, no user information, path, query or fragment.
        bool plain = true;
        for (char c : address)
            plain =
                plain && !isBlank(c) && std::string_view("@/?#").find(c) == std::string_view::npos;
        if (!plain) continue;
        std::optional<ProxyUrl> proxy =
            ParseProxyUrl(std::string(scheme) + "://" + std::string(address));
        if (!proxy) continue;
        entries.push_back({std::move(proxy), upper(keyword) + " " + std::string(address)});
    }
    if (!anyEntry) entries.push_back({std::nullopt, "DIRECT"});
    return entries;
}

}  // namespace kestrun
