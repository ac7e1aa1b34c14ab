#include "common/text.h"

#include <array>

namespace kestrun {
namespace {

constexpr std::string_view kAsciiSpace = " \t\r\n\v\f";

// UTF-8 forms of the white space trimmed besides the ASCII set. Each starts with a lead byte,
// so a match at the end of the text is always a whole character.
constexpr std::array<std::string_view, 19> kUnicodeSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Byte length of the white space character that `text` starts (atEnd: ends) with, or 0.
size_t spaceLength(std::string_view text, bool atEnd) {
    if (text.empty()) return 0;
    if (kAsciiSpace.find(atEnd ? text.back() : text.front()) != std::string_view::npos) return 1;
    for (std::string_view space : kUnicodeSpaces) {
        if (atEnd ? text.ends_with(space) : text.starts_with(space)) return space.size();
    }
    return 0;
}

}  // namespace

std::string_view TrimAsciiSpace(std::string_view text) {
    size_t begin = text.find_first_not_of(kAsciiSpace);
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(kAsciiSpace) - begin + 1);
}

std::string_view TrimUnicodeSpace(std::string_view text) {
    while (size_t n = spaceLength(text, false)) text.remove_prefix(n);
    while (size_t n = spaceLength(text, true)) text.remove_suffix(n);
    return text;
}

std::string AsciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = asciiLower(c);
    return lower;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    }
    return true;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        size_t at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

std::vector<std::string_view> SplitLines(std::string_view text) {
    return Split(text, '\n');
}

bool IsAllDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!IsAsciiDigit(c)) return false;
    }
    return true;
}

bool IsUrlScheme(std::string_view text) {
    if (text.empty() || !IsAsciiLetter(text.front())) return false;
    for (char c : text) {
        if (!IsAsciiAlnum(c) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

size_t Utf8CharLength(std::string_view text) {
    if (text.empty()) return 0;
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
    if (length == 0 || lead > 0xf4 || text.size() < length) return 0;
    unsigned int point = lead & (0x7f >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) return 0;
        point = point << 6 | (byte(i) & 0x3f);
    }
    static constexpr unsigned int kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[length] || point > 0x10ffff) return 0;
    if (point >= 0xd800 && point <= 0xdfff) return 0;
    return length;
}

void AppendPercentEscaped(std::string& out, unsigned char byte) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0f];
}

bool IsPercentEscapeAt(std::string_view text, size_t at) {
    return at + 2 < text.size() && text[at] == '%' && HexDigitValue(text[at + 1]) >= 0 &&
           HexDigitValue(text[at + 2]) >= 0;
}

std::string PercentDecoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (IsPercentEscapeAt(text, i)) {
            out += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool IsBidiControl(std::string_view character) {
    // U+061C; U+200E and U+200F; U+202A to U+202E; U+2066 to U+2069.
    if (character == "\u061C") return true;
    if (character.size() != 3 || character[0] != '\xe2') return false;
    const auto second = static_cast<unsigned char>(character[1]);
    const auto third = static_cast<unsigned char>(character[2]);
    if (second == 0x80) return third == 0x8e || third == 0x8f || (third >= 0xaa && third <= 0xae);
    return second == 0x81 && third >= 0xa6 && third <= 0xa9;
}

std::string EscapeControlBytes(std::string_view text, std::string_view keep) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    auto escape = [&escaped](std::string_view bytes) {
        for (char c : bytes) {
            const auto byte = static_cast<unsigned char>(c);
            escaped += "\\x";
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 0x0f];
        }
    };
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (static_cast<unsigned char>(c) < 0x80) {
            if (IsControlByte(c) && keep.find(c) == std::string_view::npos) {
                escape(text.substr(i, 1));
            } else {
                escaped += c;
            }
            ++i;
            continue;
        }
        const size_t length = Utf8CharLength(text.substr(i));
        if (length == 0) {  // a stray byte
            if (IsC1Byte(c)) {
                escape(text.substr(i, 1));
            } else {
                escaped += c;
            }
            ++i;
            continue;
        }
        // U+0080 to U+009F are the only characters of two or more bytes that start with C2
        // followed by a C1 byte.
        const std::string_view character = text.substr(i, length);
        if ((character[0] == '\xc2' && IsC1Byte(character[1])) || IsBidiControl(character)) {
            escape(character);
        } else {
            escaped += character;
        }
        i += length;
    }
    return escaped;
}

HostPort SplitHostPort(std::string_view authority, bool bareIpv6) {
    HostPort split;
    split.host = authority;
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            split.error = "missing ']' in host";
            return split;
        }
        split.bracketed = true;
        split.host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (after.empty()) return split;
        if (after.front() != ':') {
            split.error = "unexpected text after ']'";
            return split;
        }
        split.port = after.substr(1);
        return split;
    }
    size_t colon = authority.find(':');
    if (colon == std::string_view::npos) return split;
    if (authority.find(':', colon + 1) != std::string_view::npos) {
        if (!bareIpv6) split.error = "too many colons in address";
        return split;
    }
    split.host = authority.substr(0, colon);
    split.port = authority.substr(colon + 1);
    return split;
}

std::string DescribeLimit(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

}  // namespace kestrun
