#include "netproxy/parse.h"

#include <array>

namespace kestrun::netproxy {
namespace {

// UTF-8 forms of the white space trimmed besides the ASCII set. Each starts with a lead
// byte, so a match at the end of the text is always a whole character.
constexpr std::array<std::string_view, 18> kUnicodeSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
};
constexpr std::string_view kIdeographicSpace = "\u3000";

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Byte length of the white space character that `text` starts (atEnd: ends) with, or 0.
size_t spaceLength(std::string_view text, bool atEnd) {
    if (text.empty()) return 0;
    if (isAsciiSpace(atEnd ? text.back() : text.front())) return 1;
    auto matches = [&](std::string_view space) {
        return atEnd ? text.ends_with(space) : text.starts_with(space);
    };
    for (std::string_view space : kUnicodeSpaces) {
        if (matches(space)) return space.size();
    }
    return matches(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        size_t at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

std::string withoutChar(std::string_view text, char drop) {
    std::string kept;
    for (char c : text) {
        if (c != drop) kept += c;
    }
    return kept;
}

// The service name of a "(1) Wi-Fi" or "(*) Office VPN" line; empty for any other line.
// `*disabled` tells whether the line is of the "(*)" form.
std::string serviceName(std::string_view line, bool* disabled) {
    *disabled = false;
    if (!line.starts_with('(')) return {};
    size_t end = 1;
    if (line.substr(end).starts_with('*')) {
        end = 2;
        *disabled = true;
    } else {
        while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
        if (end == 1) return {};
    }
    if (!line.substr(end).starts_with(") ")) return {};
    return TrimSpace(line.substr(end + 2));
}

// A URL scheme: a letter, then letters, digits, "+", "-" or ".".
bool isScheme(std::string_view text) {
    if (text.empty() || !isAsciiLetter(text.front())) return false;
    for (char c : text) {
        if (!isAsciiLetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string TrimSpace(std::string_view text) {
    while (size_t n = spaceLength(text, false)) text.remove_prefix(n);
    while (size_t n = spaceLength(text, true)) text.remove_suffix(n);
    return std::string(text);
}

std::vector<TextMap> ParseServiceListing(std::string_view output) {
    std::vector<TextMap> services;
    std::vector<std::string_view> lines = split(output, '\n');
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("Hardware Port:") == std::string_view::npos) continue;
        std::string bare = withoutChar(withoutChar(lines[i], ')'), '(');
        TextMap service;
        bool complete = true;
        for (std::string_view piece : split(bare, ',')) {
            std::vector<std::string_view> parts = split(piece, ':');
            if (parts.size() < 2) {
                complete = false;
                break;
            }
            service[TrimSpace(parts[0])] = TrimSpace(parts[1]);
        }
        if (!complete) continue;
        // The proxy queries take the service name, which differs from the hardware port
        // for renamed services, a second adapter of one kind and VPNs.
        if (i > 0) {
            bool disabled = false;
            if (std::string name = serviceName(lines[i - 1], &disabled); !name.empty()) {
                service[kServiceNameKey] = name;
                if (disabled) service[kServiceDisabledKey] = "Yes";
            }
        }
        services.push_back(std::move(service));
    }
    return services;
}

TextMap ParseProxyQuery(std::string_view output) {
    TextMap setting;
    for (std::string_view line : split(output, '\n')) {
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        setting[TrimSpace(line.substr(0, colon))] = TrimSpace(line.substr(colon + 1));
    }
    return setting;
}

std::string MaskPassword(std::string_view value) {
    // The user information runs from after an optional "scheme://" to the last "@", whatever
    // it holds: a password may carry "/", "?", "#" or "@" unencoded, and reading the value as
    // a URL would end the authority early and log the rest of the password verbatim. An "@"
    // in a path is masked too: a proxy value has no path worth keeping in the log.
    size_t start = 0;
    if (size_t scheme = value.find("://");
        scheme != std::string_view::npos && isScheme(value.substr(0, scheme))) {
        start = scheme + 3;
    }
    size_t at = value.rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(value);
    size_t colon = value.substr(start, at - start).find(':');
    if (colon == std::string_view::npos) return std::string(value);
    std::string masked(value.substr(0, start + colon + 1));
    masked += kPasswordMask;
    masked += value.substr(at);
    return masked;
}

std::string RenderVariables(const TextMap& variables) {
    std::string text = "map[";
    const char* separator = "";
    for (const auto& [name, value] : variables) {  // std::map: ascending names
        text += separator;
        text += name;
        text += ':';
        text += MaskPassword(value);
        separator = " ";
    }
    text += ']';
    return text;
}

}  // namespace kestrun::netproxy
