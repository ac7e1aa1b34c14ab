#pragma once

#include <string_view>

namespace kestrun {

/// `text` without ASCII white space (blank, tab, CR, LF, VT, FF) at either end.
inline std::string_view TrimAsciiSpace(std::string_view text) {
    constexpr const char* kSpace = " \t\r\n\v\f";
    size_t begin = text.find_first_not_of(kSpace);
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

}  // namespace kestrun
