#include "probe/mask.h"

#include <algorithm>

#include "common/text.h"

namespace kestrun::probe {
namespace {

bool isSchemeByte(char c) {
    return IsAsciiAlnum(c) || c == '+' || c == '-' || c == '.';
}

/// Where the authority of `text` starts: after "scheme://", or 0 without one.
size_t authorityStart(std::string_view text) {
    size_t scheme = text.find("://");
    if (scheme != std::string_view::npos && IsUrlScheme(text.substr(0, scheme))) {
        return scheme + 3;
    }
    return 0;
}

/// `userinfo` as shown: "user:xxxxx", or "xxxxx" for a user name alone.
std::string maskedUserinfo(std::string_view userinfo) {
    size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos) return kPasswordMask;
    return std::string(userinfo.substr(0, colon + 1)) + kPasswordMask;
}

/// `text` with the user information between `start` and the "@" at `at` masked.
std::string withUserinfoMasked(std::string_view text, size_t start, size_t at) {
    return std::string(text.substr(0, start)) + maskedUserinfo(text.substr(start, at - start)) +
           std::string(text.substr(at));
}

/// A query (without its "?") with its values masked, those of `shownKeys` excepted.
std::string maskedQuery(std::string_view query, const std::vector<std::string_view>& shownKeys) {
    std::string out;
    const char* separator = "";
    for (std::string_view piece : Split(query, '&')) {
        out += separator;
        separator = "&";
        if (piece.empty()) continue;
        size_t equals = piece.find('=');
        if (equals == std::string_view::npos) {
            out += kPasswordMask;
            continue;
        }
        std::string_view key = piece.substr(0, equals);
        out += piece.substr(0, equals + 1);
        bool shown = std::find(shownKeys.begin(), shownKeys.end(), key) != shownKeys.end();
        out += shown ? piece.substr(equals + 1) : std::string_view(kPasswordMask);
    }
    return out;
}

/// Where an address that starts at `from` in `text` ends: at a blank, a double quote or the
/// end of the text.
size_t addressEnd(std::string_view text, size_t from) {
    size_t end = from;
    while (end < text.size() && text[end] != '"' && text[end] != ' ' && text[end] != '\t' &&
           text[end] != '\r' && text[end] != '\n') {
        ++end;
    }
    return end;
}

}  // namespace

std::string MaskAddress(std::string_view address, const std::vector<std::string_view>& shownKeys) {
    const size_t start = authorityStart(address);
    std::string text(address);
    size_t beforeQuery = address.find_first_of("?#", start);
    size_t at = address.substr(0, beforeQuery).rfind('@');
    if (at != std::string_view::npos && at >= start) text = withUserinfoMasked(address, start, at);

    const size_t query = text.find_first_of("?#", authorityStart(text));
    if (query == std::string::npos || text[query] != '?') return text;
    size_t fragment = text.find('#', query);
    if (fragment == std::string::npos) fragment = text.size();
    return text.substr(0, query + 1) +
           maskedQuery(std::string_view(text).substr(query + 1, fragment - query - 1), shownKeys) +
           text.substr(fragment);
}

std::string MaskAddressesIn(std::string_view text, const std::vector<AddressShown>& known) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const std::string_view rest = text.substr(i);
        // A known address first (the longest one that starts here), as a whole: it may hold a
        // blank or a quote that the search for an address's end would stop at.
        const AddressShown* match = nullptr;
        for (const AddressShown& candidate : known) {
            if (!candidate.address.empty() && rest.starts_with(candidate.address) &&
                (match == nullptr || candidate.address.size() > match->address.size())) {
                match = &candidate;
            }
        }
        if (match != nullptr) {
            out += match->shown;
            i += match->address.size();
            continue;
        }
        if (IsAsciiLetter(text[i])) {
            size_t scheme = i;
            while (scheme < text.size() && isSchemeByte(text[scheme])) ++scheme;
            if (text.substr(scheme).starts_with("://")) {
                size_t end = addressEnd(text, scheme + 3);
                out += MaskAddress(text.substr(i, end - i));
                i = end;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

}  // namespace kestrun::probe
