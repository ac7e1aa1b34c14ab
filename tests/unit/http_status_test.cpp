#include "http/http_status.h"

#include <gtest/gtest.h>

namespace kestrun {
namespace {

struct StatusCase {
    const char* line;  // as libcurl hands it to the header callback
    int code;
    const char* statusText;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << testing::PrintToString(std::string(c.line));
}

class ParseStatusLineTest : public testing::TestWithParam<StatusCase> {};

TEST_P(ParseStatusLineTest, Reads) {
    const StatusCase& c = GetParam();
    StatusLine status = ParseStatusLine(c.line);
    EXPECT_EQ(status.code, c.code) << c.line;
    EXPECT_EQ(status.statusText, c.statusText) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ParseStatusLineTest,
    testing::Values(
        // line                                    code  status text
        // HTTP/1.x: the server's words after the first blank, as sent
        StatusCase{"HTTP/1.1 200 OK\r\n", 200, "200 OK"},
        StatusCase{"HTTP/1.1 404 Not Found\r\n", 404, "404 Not Found"},
        StatusCase{"HTTP/1.1 200 Ok\r\n", 200, "200 Ok"},
        StatusCase{"HTTP/1.1 200\r\n", 200, "200"}, StatusCase{"HTTP/1.1 200 \r\n", 200, "200 "},
        StatusCase{"HTTP/1.0 503 Service Unavailable\n", 503, "503 Service Unavailable"},
        StatusCase{"HTTP/1.1   301 Moved\r\n", 301, "301 Moved"},
        StatusCase{"HTTP/1.1 200 OK  with  blanks\r\n", 200, "200 OK  with  blanks"},
        StatusCase{"HTTP/1.1 999 Custom\r\n", 999, "999 Custom"},
        StatusCase{"HTTP/1.1 2000 OK\r\n", 0, "2000 OK"},
        // HTTP/2 carries no reason phrase: the standard one is used
        StatusCase{"HTTP/2 200 \r\n", 200, "200 OK"},
        StatusCase{"HTTP/2 404\r\n", 404, "404 Not Found"},
        StatusCase{"HTTP/2 503 \r\n", 503, "503 Service Unavailable"},
        StatusCase{"HTTP/2 599 \r\n", 599, "599 "}));

TEST(ReasonTest, StandardPhrasesAndTheReasonOfAStatusText) {
    EXPECT_EQ(ReasonPhrase(307), "Temporary Redirect");
    EXPECT_EQ(ReasonPhrase(418), "I'm a teapot");
    EXPECT_EQ(ReasonPhrase(299), "");
    // the ends of the table, and codes beyond them
    EXPECT_EQ(ReasonPhrase(100), "Continue");
    EXPECT_EQ(ReasonPhrase(511), "Network Authentication Required");
    EXPECT_EQ(ReasonPhrase(99), "");
    EXPECT_EQ(ReasonPhrase(512), "");
    EXPECT_EQ(ReasonOf("403 Forbidden"), "Forbidden");
    EXPECT_EQ(ReasonOf("407 Proxy Authentication Required"), "Proxy Authentication Required");
    EXPECT_EQ(ReasonOf("403"), "");
}

}  // namespace
}  // namespace kestrun
