#pragma once

// What a version-service address template must be; checked when the program is compiled.

#include <string_view>

namespace kestrun {

/// True when `text` has exactly one "%s" (for the realm) and no other "%" directive than "%%".
constexpr bool HasOneRealmPlaceholder(std::string_view text) {
    int placeholders = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (i + 1 >= text.size()) return false;
        if (text[i + 1] == 's')
            ++placeholders;
        else if (text[i + 1] != '%')
            return false;
        ++i;
    }
    return placeholders == 1;
}

/// True when `text` is an https address: the version service is only ever asked over TLS.
constexpr bool IsHttpsTemplate(std::string_view text) {
    return text.starts_with("https://");
}

}  // namespace kestrun
