#include "http/redirect.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/unit/case_name.h"

namespace kestrun {
namespace {

using namespace std::string_literals;

TEST(RedirectTest, OnlyTheFiveRedirectStatusesAreFollowed) {
    for (int code : {301, 302, 303, 307, 308}) EXPECT_TRUE(IsRedirect(code)) << code;
    for (int code : {200, 300, 304, 305, 306, 309, 399}) EXPECT_FALSE(IsRedirect(code)) << code;
}

struct RedirectCase : NamedCase {
    const char* current;
    std::string location;
    int requestsMade;
    const char* url;
    const char* referer;
    std::string error;  // compared as a prefix: libcurl words its own parse errors
};

class FollowRedirectTest : public testing::TestWithParam<RedirectCase> {};

TEST_P(FollowRedirectTest, Follows) {
    const RedirectCase& c = GetParam();
    Redirect next = FollowRedirect(c.current, 302, c.location, c.requestsMade);
    EXPECT_EQ(next.url, c.url);
    EXPECT_EQ(next.referer, c.referer);
    EXPECT_TRUE(next.error.starts_with(c.error)) << next.error;
    if (c.error.empty()) {
        EXPECT_EQ(next.error, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FollowRedirectTest,
    testing::Values(
        // clang-format off
        //          name                          current                              location                       made  url                                    referer                          error
        RedirectCase{"relative path",             "https://a.example/x/y?q=1",         "../z",                        1,    "https://a.example/z",                 "https://a.example/x/y?q=1",     ""},
        RedirectCase{"other host",                "https://a.example/x",               "https://cdn.example/p.pkg",   1,    "https://cdn.example/p.pkg",           "https://a.example/x",           ""},
        RedirectCase{"scheme-relative",           "https://a.example/x",               "//b.example/y",               1,    "https://b.example/y",                 "https://a.example/x",           ""},
        RedirectCase{"no referer https to http",  "https://a.example/x",               "http://b.example/y",          1,    "http://b.example/y",                  "",                              ""},
        RedirectCase{"upper-case scheme too",     "HTTPS://a.example/x",               "http://b.example/y",          1,    "http://b.example/y",                  "",                              ""},
        RedirectCase{"referer http to https",     "http://a.example/x",                "https://a.example/x",         1,    "https://a.example/x",                 "http://a.example/x",            ""},
        RedirectCase{"referer drops login, fragment","https://u:pw@a.example/x#top",   "/y",                          1,    "https://u:pw@a.example/y",            "https://a.example/x",           ""},
        RedirectCase{"ninth redirect followed",   "https://a.example/9",               "/10",                         9,    "https://a.example/10",                "https://a.example/9",           ""},
        RedirectCase{"tenth request stops",       "https://a.example/10",              "/11",                         10,   "https://a.example/11",                "",                              "stopped after 10 redirects"},
        RedirectCase{"missing Location",          "https://a.example/x",               "",                            1,    "",                                    "",                              "302 response missing Location header"},
        RedirectCase{"unusable Location",         "https://a.example/x",               "http://[::1",                 1,    "",                                    "",                              "failed to parse Location header \"http://[::1\": "},
        RedirectCase{"NUL in Location",          "https://a.example/x",               "/a\0b"s,                    1,    "",                                    "",                              "failed to parse Location header \"/a\0b\": parse \"/a\0b\": net/url: invalid control character in URL"s},
        RedirectCase{"CR in Location",            "https://a.example/x",               "/a\rb",                      1,    "",                                    "",                              "failed to parse Location header \"/a\rb\": parse \"/a\rb\": net/url: invalid control character in URL"},
        RedirectCase{"tab in Location",           "https://a.example/x",               "https://b.example/\t",       1,    "",                                    "",                              "failed to parse Location header \"https://b.example/\t\": parse \"https://b.example/\t\": net/url: invalid control character in URL"},
        RedirectCase{"DEL in Location",           "https://a.example/x",               "/\x7f",                      1,    "",                                    "",                              "failed to parse Location header \"/\x7f\": parse \"/\x7f\": net/url: invalid control character in URL"},
        RedirectCase{"escape in Location",        "https://a.example/x",               "/\x1b[31m",                  1,    "",                                    "",                              "failed to parse Location header \"/\x1b[31m\": parse \"/\x1b[31m\": net/url: invalid control character in URL"},
        RedirectCase{"control byte before the limit","https://a.example/10",           "/\x01",                      10,   "",                                    "",                              "failed to parse Location header \"/\x01\": parse \"/\x01\": net/url: invalid control character in URL"},
        RedirectCase{"escaped control bytes pass","https://a.example/x",               "/a%00b%0A%7F",                1,    "https://a.example/a%00b%0A%7F",       "https://a.example/x",           ""},
        RedirectCase{"ftp is not followed",       "https://a.example/x",               "ftp://a.example/p.pkg",       1,    "ftp://a.example/p.pkg",               "",                              "unsupported protocol scheme \"ftp\""},
        RedirectCase{"file is not followed",      "https://a.example/x",               "file:///etc/passwd",          1,    "file:///etc/passwd",                  "",                              "unsupported protocol scheme \"file\""},
        RedirectCase{"blank in an absolute Location","https://a.example/x",            "https://b.example/p/T A.pkg", 1,    "https://b.example/p/T%20A.pkg",       "https://a.example/x",           ""},
        RedirectCase{"pipe in a relative Location","https://a.example/x/y",            "a|b.pkg?v=a|b",               1,    "https://a.example/x/a%7Cb.pkg?v=a|b", "https://a.example/x/y",         ""},
        RedirectCase{"quote in a Location path",  "https://a.example/x",               "/p\"q.pkg",                   1,    "https://a.example/p%22q.pkg",         "https://a.example/x",           ""},
        RedirectCase{"blank in the current address","https://a.example/old dir/x",    "y",                           1,    "https://a.example/old%20dir/y",       "https://a.example/old%20dir/x", ""},
        RedirectCase{"invalid escape in Location","https://a.example/x",               "/p/%zz.pkg",                  1,    "",                                    "",                              "failed to parse Location header \"/p/%zz.pkg\": parse \"/p/%zz.pkg\": invalid URL escape \"%zz\""},
        RedirectCase{"invalid escape in its query","https://a.example/x",              "/p?v=%zz",                    1,    "https://a.example/p?v=%zz",           "https://a.example/x",           ""},
        // A fragment is never sent: neither the Location's nor the current address's goes on.
        RedirectCase{"blank in a Location fragment","https://a.example/x",             "https://b.example/T.pkg#frag ment",1, "https://b.example/T.pkg",           "https://a.example/x",           ""},
        RedirectCase{"bytes in a relative one's", "https://a.example/x/y",             "z?q#\xFF|%zz\"",              1,    "https://a.example/x/z?q",             "https://a.example/x/y",         ""},
        RedirectCase{"current fragment not kept", "https://a.example/x#frag ment",     "/y",                          1,    "https://a.example/y",                 "https://a.example/x",           ""},
        RedirectCase{"one slash after the scheme","https://a.example/x",               "https:/b.example/p#frag ment", 1,   "https://b.example/p",                 "https://a.example/x",           ""},
        RedirectCase{"a fragment alone: the same","https://a.example/x?q=1#old",       "#new one",                    1,    "https://a.example/x?q=1",             "https://a.example/x?q=1",       ""},
        RedirectCase{"control byte in a fragment","https://a.example/x",               "/y#a\x01b",                   1,    "",                                    "",                              "failed to parse Location header \"/y#a\x01b\": parse \"/y#a\x01b\": net/url: invalid control character in URL"}  // clang-format on
        ),
    CaseName());

}  // namespace
}  // namespace kestrun
