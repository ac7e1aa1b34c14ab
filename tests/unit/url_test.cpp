// Addresses as they go into a request line.

#include "http/url.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/unit/case_name.h"

namespace kestrun {
namespace {

struct RequestLineCase : NamedCase {
    const char* url;
    const char* expected;
};

class RequestLineUrlTest : public testing::TestWithParam<RequestLineCase> {};

TEST_P(RequestLineUrlTest, EscapesWhatNoRequestLineMayHold) {
    EXPECT_EQ(RequestLineUrl(GetParam().url), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestLineUrlTest,
    testing::Values(
        // clang-format off
        RequestLineCase{"plain address unchanged",  "https://files.example/a/Tarvex.pkg?x=1&y=%2F", "https://files.example/a/Tarvex.pkg?x=1&y=%2F"},
        RequestLineCase{"U+FFFD in the path",       "https://files.example/T\xEF\xBF\xBDrvex.pkg", "https://files.example/T%EF%BF%BDrvex.pkg"},
        RequestLineCase{"stray byte and blank",     "https://files.example/a b\xE9", "https://files.example/a%20b%E9"},
        RequestLineCase{"query too",                "https://files.example/p?n=Caf\xC3\xA9 x", "https://files.example/p?n=Caf%C3%A9%20x"},
        RequestLineCase{"escapes kept as written",  "https://files.example/a%20b%e9", "https://files.example/a%20b%e9"},
        RequestLineCase{"authority untouched",      "https://u\xC3\xA4:p w@b\xC3\xBC" "cher.example:8443/\xC3\xBC", "https://u\xC3\xA4:p w@b\xC3\xBC" "cher.example:8443/%C3%BC"},
        RequestLineCase{"query without a path",     "https://h.example?q=\xFF", "https://h.example?q=%FF"},
        RequestLineCase{"fragment never sent",      "https://h.example/\xFF#fr\xFF ag", "https://h.example/%FF"},
        RequestLineCase{"fragment with a blank",    "https://files.example/Tarvex.pkg#frag ment", "https://files.example/Tarvex.pkg"},
        RequestLineCase{"query, then a fragment",   "https://h.example/p?a b#c?d#e", "https://h.example/p?a%20b"},
        RequestLineCase{"empty fragment",           "https://h.example/p?q#", "https://h.example/p?q"},
        RequestLineCase{"host alone",               "https://h.example", "https://h.example"},
        RequestLineCase{"host and fragment",        "https://h.example#\xFF", "https://h.example"},
        RequestLineCase{"no scheme: as it is",      "files.example/\xFF", "files.example/\xFF"},
        RequestLineCase{"path rule, query as written", "https://cdn.example/pkg/a|b\"c.pkg?q=a|b\"c", "https://cdn.example/pkg/a%7Cb%22c.pkg?q=a|b\"c"},
        RequestLineCase{"blanks in path and query", "https://cdn.example/pkg/Tarvex Agent.pkg?n=a b", "https://cdn.example/pkg/Tarvex%20Agent.pkg?n=a%20b"},
        RequestLineCase{"query starts the rest",    "https://cdn.example/a?b/c d|e", "https://cdn.example/a?b/c%20d|e"},
        RequestLineCase{"invalid escape: path as query","https://cdn.example/a b|%zz?x", "https://cdn.example/a%20b|%zz?x"}  // clang-format on
        ),
    CaseName());

struct EscapedPathCase : NamedCase {
    const char* path;
    const char* expected;  // the request line's path, or
    const char* error;     // why there is none
};

class EscapedPathTest : public testing::TestWithParam<EscapedPathCase> {};

TEST_P(EscapedPathTest, SendsThePathAsWrittenOrEncodedAgain) {
    UrlResult escaped = EscapedPath(GetParam().path);
    EXPECT_EQ(escaped.url, GetParam().expected);
    EXPECT_EQ(escaped.error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EscapedPathTest,
    testing::Values(
        // clang-format off
        //              name                              path                           expected                          error
        EscapedPathCase{"blank",                          "/pkg/Tarvex Agent.pkg",       "/pkg/Tarvex%20Agent.pkg",        ""},
        EscapedPathCase{"pipe, braces, caret",            "/pkg/a|b{c}^.pkg",            "/pkg/a%7Cb%7Bc%7D%5E.pkg",       ""},
        EscapedPathCase{"quote, angle brackets",          "/pkg/a\"b<c>.pkg",            "/pkg/a%22b%3Cc%3E.pkg",          ""},
        EscapedPathCase{"backquote and backslash",        "/pkg/a`b\\c.pkg",             "/pkg/a%60b%5Cc.pkg",             ""},
        EscapedPathCase{"one blank escapes ( ) ! too",    "/pkg/(a) b!.pkg",             "/pkg/%28a%29%20b%21.pkg",        ""},
        EscapedPathCase{"one pipe escapes [ ] ' * too",   "/[a]'b'*|",                   "/%5Ba%5D%27b%27%2A%7C",          ""},
        EscapedPathCase{"round and square brackets kept", "/pkg/(1)[2].pkg",             "/pkg/(1)[2].pkg",                ""},
        EscapedPathCase{"every byte kept as written",     "/-._~!$&'()*+,;=:@[]AZaz09/", "/-._~!$&'()*+,;=:@[]AZaz09/",    ""},
        EscapedPathCase{"valid escape kept",              "/pkg/%7Euser/x.pkg",          "/pkg/%7Euser/x.pkg",             ""},
        EscapedPathCase{"lower-case escape kept",         "/pkg/%7euser/x.pkg",          "/pkg/%7euser/x.pkg",             ""},
        EscapedPathCase{"escaped UTF-8 kept",             "/pkg/T%C3%A4rvex.pkg",        "/pkg/T%C3%A4rvex.pkg",           ""},
        EscapedPathCase{"raw UTF-8 escaped",              "/pkg/T\xC3\xA4rvex.pkg",      "/pkg/T%C3%A4rvex.pkg",           ""},
        EscapedPathCase{"escapes decoded, then encoded",  "/pkg/%7e%2F%C3%A4 x",         "/pkg/~/%C3%A4%20x",              ""},
        EscapedPathCase{"escaped percent stays escaped",  "/a%25 b",                     "/a%25%20b",                      ""},
        EscapedPathCase{"no path",                        "",                            "",                               ""},
        EscapedPathCase{"invalid escape",                 "/pkg/%zz.pkg",                "",                               "invalid URL escape \"%zz\""},
        EscapedPathCase{"invalid escape after a blank",   "/a b/%zz",                    "",                               "invalid URL escape \"%zz\""},
        EscapedPathCase{"escape cut short",               "/pkg/%7",                     "",                               "invalid URL escape \"%7\""},
        EscapedPathCase{"lone percent",                   "/100%",                       "",                               "invalid URL escape \"%\""},
        EscapedPathCase{"half an escape",                 "/%4x.pkg",                    "",                               "invalid URL escape \"%4x\""}
        // clang-format on
        ),
    CaseName());

struct PathEscapeErrorCase : NamedCase {
    const char* url;
    const char* error;
};

class PathEscapeErrorTest : public testing::TestWithParam<PathEscapeErrorCase> {};

TEST_P(PathEscapeErrorTest, RefusesAnInvalidEscapeInThePathOnly) {
    EXPECT_EQ(PathEscapeError(GetParam().url), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PathEscapeErrorTest,
    testing::Values(
        // clang-format off
        PathEscapeErrorCase{"address",              "https://h.example/pkg/%zz.pkg", "parse \"https://h.example/pkg/%zz.pkg\": invalid URL escape \"%zz\""},
        PathEscapeErrorCase{"relative reference",   "pkg/%zz.pkg?x",                 "parse \"pkg/%zz.pkg?x\": invalid URL escape \"%zz\""},
        PathEscapeErrorCase{"network-path reference","//h.example/%zz",              "parse \"//h.example/%zz\": invalid URL escape \"%zz\""},
        PathEscapeErrorCase{"in the query: sent",   "https://h.example/p?x=%zz",     ""},
        PathEscapeErrorCase{"in the fragment",      "https://h.example/p#%zz",       ""},
        PathEscapeErrorCase{"in the authority",     "https://u%zz@h.example/p",      ""},
        PathEscapeErrorCase{"scheme without //",    "mailto:%zz",                    ""},
        PathEscapeErrorCase{"valid escapes",        "https://h.example/%7E/a%20b",   ""}  // clang-format on
        ),
    CaseName());

struct RequestTargetCase : NamedCase {
    const char* url;
    const char* host;
    int port;
    const char* error;
};

class ParseRequestTargetTest : public testing::TestWithParam<RequestTargetCase> {};

TEST_P(ParseRequestTargetTest, ReadsTheAddressAsItIsRequested) {
    RequestTarget target = ParseRequestTarget(GetParam().url);
    EXPECT_EQ(target.host, GetParam().host);
    EXPECT_EQ(target.port, GetParam().port);
    EXPECT_EQ(target.error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRequestTargetTest,
    testing::Values(
        // clang-format off
        RequestTargetCase{"blank in the path",     "https://cdn.example/pkg/Tarvex Agent.pkg", "cdn.example", 443,  ""},
        RequestTargetCase{"blank in the query",    "http://cdn.example:8080/p?a b",            "cdn.example", 8080, ""},
        RequestTargetCase{"bytes escaped by rule", "https://cdn.example/a|b\"c<d>`{}^",        "cdn.example", 443,  ""},
        RequestTargetCase{"blank in the fragment", "https://cdn.example/Tarvex.pkg#frag ment", "cdn.example", 443,  ""},
        RequestTargetCase{"bytes in the fragment", "https://cdn.example:8443#\xFF|%zz\"",     "cdn.example", 8443, ""},
        RequestTargetCase{"invalid escape",        "https://cdn.example/%zz",                  "",            0,    "invalid URL: bad percent-encoding"}
        // clang-format on
        ),
    CaseName());

}  // namespace
}  // namespace kestrun
