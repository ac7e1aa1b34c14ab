#pragma once

// Small text helpers, each named for exactly what it does. Bytes outside ASCII pass through
// unchanged unless a helper says otherwise.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun {

/// `text` without ASCII white space (blank, tab, CR, LF, VT, FF) at either end.
std::string_view TrimAsciiSpace(std::string_view text);

/// `text` without white space at either end: the ASCII set of TrimAsciiSpace and the UTF-8
/// forms of Unicode's other white space (U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
/// U+2029, U+202F, U+205F, U+3000).
std::string_view TrimUnicodeSpace(std::string_view text);

/// `text` with the ASCII capitals A to Z turned into a to z.
std::string AsciiLower(std::string_view text);

/// True when `a` and `b` are equal once both are ASCII lower-cased.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

/// The pieces of `text` between `separator` bytes: n separators give n + 1 pieces.
std::vector<std::string_view> Split(std::string_view text, char separator);

/// The lines of `text`: the pieces between line feeds (a carriage return stays in its line).
std::vector<std::string_view> SplitLines(std::string_view text);

/// A time limit as messages write it: "30 s", or "1500 ms" when not a whole number of seconds.
std::string DescribeLimit(std::chrono::milliseconds limit);

// Character classes of ASCII alone. Unlike <cctype>'s, they do not follow the C library's
// locale, in which a byte from 0x80 up may count as a letter.

/// True for the ASCII digits 0 to 9.
constexpr bool IsAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

/// True for the ASCII letters a to z and A to Z.
constexpr bool IsAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

/// True for an ASCII letter or digit.
constexpr bool IsAsciiAlnum(char c) {
    return IsAsciiLetter(c) || IsAsciiDigit(c);
}

/// True for a non-empty text of the ASCII digits 0 to 9 only.
bool IsAllDigits(std::string_view text);

/// True for a URL scheme: an ASCII letter, then letters, digits, "+", "-" or ".".
bool IsUrlScheme(std::string_view text);

/// Length of the well-formed UTF-8 character of two or more bytes at the start of `text`,
/// or 0 (an ASCII byte, an overlong form, a surrogate, a sequence cut short or a stray byte).
size_t Utf8CharLength(std::string_view text);

/// The value of the hexadecimal digit `c` (0-9, a-f, A-F), or -1 for any other byte.
constexpr int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// Appends `byte` to `out` percent-escaped: "%" and two upper-case hexadecimal digits.
void AppendPercentEscaped(std::string& out, unsigned char byte);

/// True when a percent-escape ("%" and two hexadecimal digits) starts at `at` in `text`.
bool IsPercentEscapeAt(std::string_view text, size_t at);

/// `text` with its percent-escapes decoded; a "%" that starts no escape stays as it is.
std::string PercentDecoded(std::string_view text);

/// What stands for a password wherever a text could show it (a log line, a message).
inline constexpr const char kPasswordMask[] = "xxxxx";

/// True for a control byte: below 0x20, or 0x7F.
constexpr bool IsControlByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

/// True for a byte of the C1 range, 0x80 to 0x9F: a control character to a terminal that reads
/// bytes as Latin-1 (0x9B, for one, starts a control sequence there).
constexpr bool IsC1Byte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 && byte <= 0x9f;
}

/// True when `character`, one well-formed UTF-8 character, is a bidirectional control (Unicode's
/// Bidi_Control characters: U+061C, U+200E, U+200F, the embeddings and overrides U+202A to
/// U+202E and the isolates U+2066 to U+2069). Shown, they reorder the text around them, so
/// that an address can read otherwise than its bytes go.
bool IsBidiControl(std::string_view character);

/// `text` with every control character written as "\\xNN" per byte (two lower-case hex digits),
/// so that a text from outside can neither break a line, drive the terminal nor reorder what
/// is shown: the bytes below 0x20 and 0x7F, the C1 characters U+0080 to U+009F (UTF-8 C2 80 to
/// C2 9F, U+009B being the one-character CSI that some terminals obey), a byte from 0x80 to
/// 0x9F that is no part of a well-formed UTF-8 character, and the bidirectional controls
/// (IsBidiControl). Other UTF-8 text passes whole. The bytes in `keep` (control bytes a caller
/// lets through, such as the line breaks of a tool's output) stay as they are.
std::string EscapeControlBytes(std::string_view text, std::string_view keep = {});

/// An authority's host and port, as "host", "host:port", "[v6]" or "[v6]:port" write them.
struct [[nodiscard]] HostPort {
    std::string_view host;  ///< an IPv6 literal without its brackets
    std::string_view port;  ///< empty when none is written
    bool bracketed = false;
    std::string error;  ///< why the text is no host and port ("missing ']'", ...), or empty
};

/// Splits `authority` at the colon before its port. A bracketed host must be followed by
/// nothing or ":port". An unbracketed text with more than one ":" is a bare IPv6 literal when
/// `bareIpv6` (it stays whole, without a port) and an error otherwise.
HostPort SplitHostPort(std::string_view authority, bool bareIpv6);

}  // namespace kestrun
