#include "probe/mask.h"

#include <algorithm>

#include "common/text.h"
#include "netproxy/parse.h"

namespace kestrun::probe {
namespace {

bool isSchemeByte(char c) {
    return IsAsciiAlnum(c) || c == '+' || c == '-' || c == '.';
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
    // The user information can stand only before the query or fragment (an "@" there is
    // theirs); discovery's mask reads it as every proxy value is read, up to the last "@".
    const size_t beforeQuery = std::min(address.find_first_of("?#"), address.size());
    std::string text = netproxy::MaskPassword(address.substr(0, beforeQuery)) +
                       std::string(address.substr(beforeQuery));

    const size_t query = text.find_first_of("?#");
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
