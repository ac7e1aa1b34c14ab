#include "agent-installer/installer/json_prepass.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <utility>

#include "common/text.h"

namespace kestrun {
namespace {

/// The UTF-16 code unit of the escape "\uXXXX" at `at`, or -1 when there is none.
int escapedUnit(std::string_view text, size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    int unit = 0;
    for (size_t i = at + 2; i < at + 6; ++i) {
        if (HexDigitValue(text[i]) < 0) return -1;
        unit = unit * 16 + HexDigitValue(text[i]);
    }
    return unit;
}

/// Length of the JSON number at the start of `text`, or 0 when none starts there.
size_t numberLength(std::string_view text) {
    size_t i = 0;
    auto digits = [&] {
        size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i > start;
    };
    if (i < text.size() && text[i] == '-') ++i;
    if (i < text.size() && text[i] == '0') {
        ++i;
    } else if (!digits()) {
        return 0;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (!digits()) return 0;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (!digits()) return 0;
    }
    return i;
}

/// Bytes of UTF-8 that the escape "\uXXXX" of `unit` unescapes to (a surrogate, rewritten
/// or paired, is handled by the caller).
size_t escapedLength(int unit) {
    return unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
}

/// Length of the number token at `at`, or 0 when none starts there; a number too large for a
/// double has everything after its sign rewritten to "0.00...".
size_t patchNumber(std::string& text, size_t at) {
    size_t length = numberLength(std::string_view(text).substr(at));
    if (length == 0) return 0;
    std::string token = text.substr(at, length);
    // Overflowing takes at least five characters ("2e308"), so "0." fits.
    if (std::isinf(std::strtod(token.c_str(), nullptr))) {
        size_t sign = token[0] == '-' ? 1 : 0;
        text.replace(at + sign, length - sign, "0." + std::string(length - sign - 2, '0'));
    }
    return length;
}

/// Rewrites the string token whose opening quote is at `at`: lone surrogate escapes become
/// "\ufffd", bytes that are not UTF-8 become "?" with their offsets in the unescaped text added
/// to `badBytes`. Returns the position after the closing quote, or npos at the first thing the
/// reader rejects (a control character, a bad escape, the end of the input).
size_t patchString(std::string& text, size_t at, std::vector<size_t>& badBytes) {
    static constexpr std::string_view kEscapes = "\"\\/bfnrt";
    size_t unescaped = 0;  // bytes of the string's unescaped text so far
    for (size_t i = at + 1;; ++i) {
        if (i >= text.size() || static_cast<unsigned char>(text[i]) < 0x20) {
            return std::string::npos;
        }
        if (text[i] == '"') return i + 1;
        if (static_cast<unsigned char>(text[i]) >= 0x80) {
            if (size_t length = Utf8CharLength(std::string_view(text).substr(i))) {
                i += length - 1;
                unescaped += length;
            } else {
                text[i] = '?';
                badBytes.push_back(unescaped++);
            }
            continue;
        }
        if (text[i] != '\\') {
            ++unescaped;
            continue;
        }
        if (i + 1 < text.size() && kEscapes.find(text[i + 1]) != std::string_view::npos) {
            ++i;
            ++unescaped;
            continue;
        }
        int unit = escapedUnit(text, i);
        if (unit < 0) return std::string::npos;
        bool high = unit >= 0xd800 && unit <= 0xdbff;
        bool low = unit >= 0xdc00 && unit <= 0xdfff;
        int next = high ? escapedUnit(text, i + 6) : -1;
        if (high && next >= 0xdc00 && next <= 0xdfff) {
            i += 11;  // a proper pair: one character of four bytes
            unescaped += 4;
        } else {
            if (high || low) {
                text.replace(i + 2, 4, "fffd");
                unit = 0xfffd;
            }
            i += 5;
            unescaped += escapedLength(unit);
        }
    }
}

}  // namespace

StringRepairs PatchForReader(std::string& text) {
    static constexpr std::string_view kWords[] = {"true", "false", "null"};
    StringRepairs repairs;
    size_t strings = 0;
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '{' || c == '}' || c == '[' ||
            c == ']' || c == ':' || c == ',') {
            ++i;
        } else if (c >= 'a' && c <= 'z') {
            size_t end = i;
            while (end < text.size() && text[end] >= 'a' && text[end] <= 'z') ++end;
            std::string_view word = std::string_view(text).substr(i, end - i);
            if (std::find(std::begin(kWords), std::end(kWords), word) == std::end(kWords)) {
                return repairs;
            }
            i = end;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            size_t length = patchNumber(text, i);
            if (length == 0) return repairs;
            i += length;
        } else if (c == '"') {
            std::vector<size_t> badBytes;
            size_t end = patchString(text, i, badBytes);
            if (!badBytes.empty()) repairs[strings] = std::move(badBytes);
            ++strings;
            if (end == std::string::npos) return repairs;
            i = end;
        } else {
            return repairs;
        }
    }
    return repairs;
}

}  // namespace kestrun
