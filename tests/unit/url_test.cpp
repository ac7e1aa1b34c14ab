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
        RequestLineCase{"fragment left as written", "https://h.example/\xFF#fr\xFF ag", "https://h.example/%FF#fr\xFF ag"},
        RequestLineCase{"host alone",               "https://h.example", "https://h.example"},
        RequestLineCase{"host and fragment",        "https://h.example#\xFF", "https://h.example#\xFF"},
        RequestLineCase{"no scheme: as it is",      "files.example/\xFF", "files.example/\xFF"}
        // clang-format on
        ),
    CaseName());

}  // namespace
}  // namespace kestrun
