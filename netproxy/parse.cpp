#include "netproxy/parse.h"

#include "common/text.h"

namespace kestrun::netproxy {
namespace {

/// Trimmed of ASCII and Unicode white space, as the tools' labels and values are read.
std::string trimmed(std::string_view text) {
    return std::string(TrimUnicodeSpace(text));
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
    return trimmed(line.substr(end + 2));
}

}  // namespace

std::vector<ServiceRecord> ParseServiceListing(std::string_view output) {
    std::vector<ServiceRecord> services;
    std::vector<std::string_view> lines = Split(output, '\n');
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("Hardware Port:") == std::string_view::npos) continue;
        std::string bare = withoutChar(withoutChar(lines[i], ')'), '(');
        ServiceRecord service;
        bool complete = true;
        for (std::string_view piece : Split(bare, ',')) {
            std::vector<std::string_view> parts = Split(piece, ':');
            if (parts.size() < 2) {
                complete = false;
                break;
            }
            const std::string label = trimmed(parts[0]);
            if (label == "Hardware Port") service.hardwarePort = trimmed(parts[1]);
            if (label == "Device") service.device = trimmed(parts[1]);
        }
        if (!complete) continue;
        // The proxy queries take the service name, which differs from the hardware port
        // for renamed services, a second adapter of one kind and VPNs.
        if (i > 0) {
            bool disabled = false;
            if (std::string name = serviceName(lines[i - 1], &disabled); !name.empty()) {
                service.service = std::move(name);
                service.disabled = disabled;
            }
        }
        services.push_back(std::move(service));
    }
    return services;
}

ProxySetting ParseProxyQuery(std::string_view output) {
    ProxySetting setting;
    for (std::string_view line : Split(output, '\n')) {
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string label = trimmed(line.substr(0, colon));
        if (label == "Enabled") setting.enabled = trimmed(line.substr(colon + 1));
        if (label == "Server") setting.server = trimmed(line.substr(colon + 1));
        if (label == "Port") setting.port = trimmed(line.substr(colon + 1));
    }
    return setting;
}

std::vector<std::string> ParseInterfaceAddresses(std::string_view output) {
    std::vector<std::string> addresses;
    for (std::string_view line : SplitLines(output)) {
        // Detail lines start with a tab; the device's own line does not.
        if (!line.starts_with('\t')) continue;
        std::vector<std::string_view> words;
        for (std::string_view word : Split(TrimAsciiSpace(line), ' ')) {
            if (!word.empty()) words.push_back(word);
        }
        if (words.size() < 2 || (words[0] != "inet" && words[0] != "inet6")) continue;
        std::string_view address = words[1];
        if (words[0] == "inet6") address = address.substr(0, address.find('%'));
        if (!address.empty()) addresses.emplace_back(address);
    }
    return addresses;
}

std::string MaskPassword(std::string_view value) {
    // The user information runs from after an optional "scheme://" to the last "@", whatever
    // it holds: a password may carry "/", "?", "#" or "@" unencoded, and reading the value as
    // a URL would end the authority early and log the rest of the password verbatim. An "@"
    // in a path is masked too: a proxy value has no path worth keeping in the log.
    size_t start = 0;
    if (size_t scheme = value.find("://");
        scheme != std::string_view::npos && IsUrlScheme(value.substr(0, scheme))) {
        start = scheme + 3;
    }
    size_t at = value.rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(value);
    // A user name given alone is a token: it is masked whole, as a password is.
    const size_t colon = value.substr(start, at - start).find(':');
    std::string masked(
        value.substr(0, colon == std::string_view::npos ? start : start + colon + 1));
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
