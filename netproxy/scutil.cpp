#include "netproxy/scutil.h"

#include "common/text.h"
#include "netproxy/parse.h"

namespace kestrun::netproxy {
namespace {

/// True when a value opens a nested block: "<dictionary> {", "<array> {".
bool opensBlock(std::string_view value) {
    return value.ends_with('{');
}

}  // namespace

ScutilProxy ParseScutilProxy(std::string_view output) {
    ScutilProxy found;
    int depth = 0;
    bool opened = false;
    bool closed = false;
    for (std::string_view raw : SplitLines(output)) {
        std::string_view line = TrimAsciiSpace(raw);
        if (line.empty()) continue;
        if (closed) return {};  // text after the dictionary
        if (!opened) {
            if (line != "<dictionary> {") return {};
            opened = true;
            depth = 1;
            continue;
        }
        if (line == "}") {
            if (--depth == 0) closed = true;
            continue;
        }
        size_t colon = line.find(" : ");
        if (colon == std::string_view::npos) {
            // scutil prints an empty value as "key : " (the blank trimmed away above).
            if (!line.ends_with(" :")) return {};
            colon = line.size() - 2;
        }
        const std::string_view key = TrimAsciiSpace(line.substr(0, colon));
        const std::string_view value = TrimAsciiSpace(line.substr(colon + 2));
        if (opensBlock(value)) {
            ++depth;
            continue;
        }
        if (depth != 1) continue;
        if (key == "ProxyAutoConfigEnable") found.proxyAutoConfigEnable = value;
        if (key == "ProxyAutoConfigURLString") found.proxyAutoConfigUrl = value;
        if (key == "ProxyAutoDiscoveryEnable") found.proxyAutoDiscoveryEnable = value;
        if (key == "FallBackAllowed") found.fallBackAllowed = value;
    }
    if (!closed) return {};
    found.read = true;
    return found;
}

PacChoice ChoosePac(const ScutilProxy& scutil) {
    PacChoice choice;
    if (!scutil.read) return choice;
    choice.wpad = scutil.proxyAutoDiscoveryEnable == "1";
    choice.fallBackAllowed = scutil.fallBackAllowed != "0";
    if (scutil.proxyAutoConfigEnable != "1") {
        choice.kind = choice.wpad ? PacChoice::Kind::kWpad : PacChoice::Kind::kNone;
        return choice;
    }
    const std::string& url = scutil.proxyAutoConfigUrl;
    choice.url = url;
    const std::string lower = AsciiLower(url);
    if (lower.starts_with("http://") || lower.starts_with("https://")) {
        choice.kind = PacChoice::Kind::kUse;
        return choice;
    }
    choice.kind = PacChoice::Kind::kNotUsed;
    if (url.empty() || url == "(null)") {
        choice.reason = "no address is set";
    } else if (lower.starts_with("file:")) {
        choice.reason = "a file: address (only http:// and https:// scripts are fetched)";
    } else {
        choice.reason = "not an http:// or https:// address";
    }
    return choice;
}

std::string MaskUrlQuery(std::string_view url) {
    if (url.empty()) return "\"\"";
    // The query ends the address where a URL parser ends it, at the first "?" or "#"; only the
    // part before it can hold user information (an "@" in the query is the query's).
    const size_t cut = url.find_first_of("?#");
    std::string masked = MaskPassword(url.substr(0, cut));
    if (cut == std::string_view::npos) return masked;
    masked += url[cut];
    masked += kPasswordMask;
    return masked;
}

}  // namespace kestrun::netproxy
