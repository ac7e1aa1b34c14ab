// The text helpers.

#include "common/text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/unit/case_name.h"

namespace kestrun {
namespace {

// ---- TrimUnicodeSpace -------------------------------------------------------------------

struct TrimCase : NamedCase {
    std::string input;
    std::string expected;
};

class TrimUnicodeSpaceTest : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimUnicodeSpaceTest, RemovesWhiteSpaceAtBothEndsOnly) {
    EXPECT_EQ(TrimUnicodeSpace(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrimUnicodeSpaceTest,
    testing::Values(TrimCase{"Empty", "", ""}, TrimCase{"OnlySpace", " \t\n\v\f\r", ""},
                    TrimCase{"AsciiBothEnds", "\t en0 \r\n", "en0"},
                    TrimCase{"InnerSpaceKept", " Wi-Fi 2 ", "Wi-Fi 2"},
                    TrimCase{"NextLineAndNoBreak", "\u0085\u00A0en0\u00A0\u0085", "en0"},
                    TrimCase{"OghamAndEnQuad", "\u1680\u2000x\u200A", "x"},
                    TrimCase{"LineAndParagraphSeparators", "\u2028x\u2029", "x"},
                    TrimCase{"NarrowMathIdeographic", "\u202F\u205F\u3000x\u3000", "x"},
                    TrimCase{"MixedRun", " \u00A0\t\u3000 x \u2009\r", "x"},
                    TrimCase{"InnerUnicodeSpaceKept", "a\u00A0b", "a\u00A0b"},
                    // Not white space: zero-width space, byte-order mark, a lone continuation byte.
                    TrimCase{"ZeroWidthSpaceKept", "\u200Bx", "\u200Bx"},
                    TrimCase{"ByteOrderMarkKept", "\uFEFFx", "\uFEFFx"},
                    TrimCase{"StrayContinuationByteKept", "x\x85", "x\x85"},
                    // Other characters that share a lead byte with a space must stay whole.
                    TrimCase{"NonSpaceWithSameLeadByte", "\u00E9x\u00E9", "\u00E9x\u00E9"},
                    TrimCase{"EmDashKept", "\u2014x\u2014", "\u2014x\u2014"}),
    CaseName());

// ---- EscapeControlBytes ----------------------------------------------------------------

TEST(EscapeControlBytesTest, WritesEachControlByteAsHexAndKeepsTheRest) {
    EXPECT_EQ(EscapeControlBytes(""), "");
    EXPECT_EQ(EscapeControlBytes("https://h/a%0Ab?x=1 y"), "https://h/a%0Ab?x=1 y");
    EXPECT_EQ(EscapeControlBytes("a\nb\r\tc"), "a\\x0ab\\x0d\\x09c");
    EXPECT_EQ(EscapeControlBytes(std::string("\0\x1b]0;x\x07\x1f", 8)), "\\x00\\x1b]0;x\\x07\\x1f");
    EXPECT_EQ(EscapeControlBytes("\x7f \x20~"), "\\x7f  ~");
    // A backslash is kept as it is: the escaped form of a text is not read back.
    EXPECT_EQ(EscapeControlBytes("\\x0a"), "\\x0a");
}

TEST(EscapeControlBytesTest, C1ControlsAreEscapedAndOtherUtf8PassesWhole) {
    struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"Caf\xc3\xa9 \xe2\x82\xac", "Caf\xc3\xa9 \xe2\x82\xac"},  // U+00E9, U+20AC
        {"a\xc2\x9b"
         "31mb",
         "a\\xc2\\x9b"
         "31mb"},                                                        // U+009B, the one-byte CSI
        {"\xc2\x80\xc2\x85\xc2\x9f", "\\xc2\\x80\\xc2\\x85\\xc2\\x9f"},  // U+0080, U+0085, U+009F
        {"\xc2\xa0\xc2\xbf", "\xc2\xa0\xc2\xbf"},          // U+00A0 and up are no controls
        {"\xc4\x80\xe0\xa4\x9b", "\xc4\x80\xe0\xa4\x9b"},  // C1 bytes inside other characters
        {"x\x9by\x85", "x\\x9by\\x85"},                    // stray C1 bytes (Latin-1 controls)
        {"\xe9t\xe9 \xff\xa0", "\xe9t\xe9 \xff\xa0"},      // other stray bytes pass
        {"\xc2", "\xc2"},                                  // a lead byte cut short passes
        {"\xc2\x1b", "\xc2\\x1b"},                         // ... and what follows is still read
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeControlBytes(c.text), c.shown) << c.shown;
}

TEST(EscapeControlBytesTest, BidirectionalControlsAreEscapedTheirNeighboursPass) {
    struct {
        std::string text;
        std::string shown;
    } cases[] = {
        // U+202E (right-to-left override) makes "gkp.exe" show as "exe.pkg".
        {"https://h/\xe2\x80\xae"
         "gkp.exe",
         "https://h/\\xe2\\x80\\xae"
         "gkp.exe"},
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",  // U+202A to U+202D
         "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad"},
        {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",  // U+2066 to U+2069
         "\\xe2\\x81\\xa6\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9"},
        {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c",  // the marks U+200E, U+200F and U+061C
         "\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xd8\\x9c"},
        // Their neighbours are no controls: U+200D, U+2029, U+202F, U+2065, U+206A, U+061B.
        {"\xe2\x80\x8d\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b",
         "\xe2\x80\x8d\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b"},
        {"\xe2\x80", "\xe2\\x80"},  // an override cut short: stray bytes, each as such
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeControlBytes(c.text), c.shown) << c.shown;
        EXPECT_EQ(EscapeControlBytes(c.text, "\t\n"), c.shown) << c.shown;  // a log line's
    }
}

TEST(EscapeControlBytesTest, BytesToKeepStayAsTheyAre) {
    EXPECT_EQ(EscapeControlBytes("a\tb\nc\rd\x1b", "\t\n"), "a\tb\nc\\x0dd\\x1b");
    EXPECT_EQ(EscapeControlBytes("\xc2\x9b\n", "\n"), "\\xc2\\x9b\n");
}

// ---- the others ------------------------------------------------------------------------

TEST(Utf8CharLengthTest, OnlyWellFormedCharactersOfTwoOrMoreBytes) {
    struct {
        std::string text;
        size_t length;
    } cases[] = {
        {"", 0},
        {"a", 0},                 // ASCII is no multi-byte character
        {"\xc3\xa9x", 2},         // U+00E9, then more text
        {"\xe2\x82\xac", 3},      // U+20AC
        {"\xf0\x9f\x98\x80", 4},  // U+1F600
        {"\xf4\x8f\xbf\xbf", 4},  // U+10FFFF, the last one
        {"\xe9", 0},              // Latin-1: a lead byte without its continuation
        {"\xe2\x82", 0},          // cut short
        {"\x80", 0},              // a stray continuation byte
        {"\xc0\xaf", 0},          // overlong "/"
        {"\xe0\x80\xaf", 0},      // overlong "/" in three bytes
        {"\xf0\x80\x80\x80", 0},  // overlong in four bytes
        {"\xed\xa0\x80", 0},      // an encoded surrogate
        {"\xf4\x90\x80\x80", 0},  // above U+10FFFF
        {"\xff\xfe", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utf8CharLength(c.text), c.length) << EscapeControlBytes(c.text);
}

TEST(PercentDecodedTest, DecodesEscapesAndKeepsEveryOtherPercent) {
    struct {
        std::string text;
        std::string decoded;
    } cases[] = {
        {"p%40ss", "p@ss"},
        {"%2f%2F", "//"},        // either letter case
        {"%C3%A4", "\xc3\xa4"},  // bytes, not characters
        {"%00", std::string(1, '\0')},
        {"100%", "100%"},      // at the end
        {"%4", "%4"},          // one digit short
        {"%zz%4g", "%zz%4g"},  // not hexadecimal
        {"%%41", "%A"},        // a lone "%" before an escape
        {"%2541", "%41"},      // decoded once only
    };
    for (const auto& c : cases) EXPECT_EQ(PercentDecoded(c.text), c.decoded) << c.text;
    EXPECT_TRUE(IsPercentEscapeAt("a%7e", 1));
    EXPECT_FALSE(IsPercentEscapeAt("a%7e", 0));
    EXPECT_FALSE(IsPercentEscapeAt("a%7", 1));
    EXPECT_EQ(HexDigitValue('0'), 0);
    EXPECT_EQ(HexDigitValue('f'), 15);
    EXPECT_EQ(HexDigitValue('F'), 15);
    EXPECT_EQ(HexDigitValue('g'), -1);
    EXPECT_EQ(HexDigitValue('/'), -1);
}

TEST(TextTest, AsciiTrimAndCase) {
    EXPECT_EQ(TrimAsciiSpace(" \t\r\n\v\fa b\f\n"), "a b");
    EXPECT_EQ(TrimAsciiSpace("\u00A0a\u00A0"), "\u00A0a\u00A0");  // only ASCII white space
    EXPECT_EQ(TrimAsciiSpace(" \t "), "");
    EXPECT_EQ(AsciiLower("Content-ENCODING \xC3\x84"), "content-encoding \xC3\x84");
    EXPECT_TRUE(EqualsIgnoringAsciiCase("GZip", "gzip"));
    EXPECT_FALSE(EqualsIgnoringAsciiCase("gzip", "gzip "));
    EXPECT_FALSE(EqualsIgnoringAsciiCase("\xC3\x84", "\xC3\xA4"));  // no case beyond ASCII
}

TEST(TextTest, SplitDigitsAndSchemes) {
    EXPECT_EQ(Split("a,,b,", ','), (std::vector<std::string_view>{"a", "", "b", ""}));
    EXPECT_EQ(Split("", ','), (std::vector<std::string_view>{""}));
    EXPECT_EQ(SplitLines("x\r\ny"), (std::vector<std::string_view>{"x\r", "y"}));
    EXPECT_TRUE(IsAllDigits("0123"));
    for (const char* text : {"", "12a", "+1", " 1", "\xD9\xA1"})
        EXPECT_FALSE(IsAllDigits(text)) << text;
    for (const char* text : {"http", "socks5h", "a+b-c.d"}) EXPECT_TRUE(IsUrlScheme(text)) << text;
    for (const char* text : {"", "1http", "ht tp", "h_t", "alice:pa"})
        EXPECT_FALSE(IsUrlScheme(text)) << text;
}

struct HostPortCase : NamedCase {
    const char* authority;
    bool bareIpv6;
    const char* host;
    const char* port;
    bool bracketed;
    const char* error;
};

class SplitHostPortTest : public testing::TestWithParam<HostPortCase> {};

TEST_P(SplitHostPortTest, Splits) {
    const HostPortCase& c = GetParam();
    HostPort split = SplitHostPort(c.authority, c.bareIpv6);
    EXPECT_EQ(split.host, c.host);
    EXPECT_EQ(split.port, c.port);
    EXPECT_EQ(split.bracketed, c.bracketed);
    EXPECT_EQ(split.error, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitHostPortTest,
    testing::Values(
        // clang-format off
        //           name                   authority          bare v6  host          port    []     error
        HostPortCase{"name",                "proxy",           false,   "proxy",      "",     false, ""},
        HostPortCase{"name and port",       "proxy:3128",      false,   "proxy",      "3128", false, ""},
        HostPortCase{"empty port",          "proxy:",          false,   "proxy",      "",     false, ""},
        HostPortCase{"empty host",          ":3128",           false,   "",           "3128", false, ""},
        HostPortCase{"bracketed v6",        "[fd00::1]:8080",  false,   "fd00::1",    "8080", true,  ""},
        HostPortCase{"bracketed, no port",  "[fd00::1]",       false,   "fd00::1",    "",     true,  ""},
        HostPortCase{"unclosed bracket",    "[fd00::1",        false,   "[fd00::1",   "",     false, "missing ']' in host"},
        HostPortCase{"text after bracket",  "[::1]x",          true,    "::1",        "",     true,  "unexpected text after ']'"},
        HostPortCase{"bare v6 kept whole",  "fd00::1",         true,    "fd00::1",    "",     false, ""},
        HostPortCase{"bare v6 refused",     "fd00::1",         false,   "fd00::1",    "",     false, "too many colons in address"}
        // clang-format on
        ),
    CaseName());

}  // namespace
}  // namespace kestrun
