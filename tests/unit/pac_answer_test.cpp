// The answers of a PAC script, read into the routes a request tries in order.

#include "http/pac_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/case_name.h"

namespace kestrun {
namespace {

/// An entry as "scheme host port | text", or "direct | text".
std::string describe(const PacEntry& entry) {
    if (!entry.proxy) return "direct | " + entry.text;
    return entry.proxy->scheme + " " + entry.proxy->host + " " + std::to_string(entry.proxy->port) +
           " | " + entry.text;
}

struct AnswerCase : NamedCase {
    std::string answer;
    std::vector<std::string> entries;
};

class ParsePacAnswerTest : public testing::TestWithParam<AnswerCase> {};

TEST_P(ParsePacAnswerTest, GivesTheEntriesInOrder) {
    std::vector<std::string> got;
    for (const PacEntry& entry : ParsePacAnswer(GetParam().answer)) {
        got.push_back(describe(entry));
        EXPECT_TRUE(!entry.proxy || entry.proxy->userinfo.empty()) << entry.text;
    }
    EXPECT_EQ(got, GetParam().entries);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParsePacAnswerTest,
    testing::Values(
        AnswerCase{"direct", "DIRECT", {"direct | DIRECT"}},
        AnswerCase{"empty means direct", "", {"direct | DIRECT"}},
        AnswerCase{"blanks and separators only mean direct", " ; ;\t", {"direct | DIRECT"}},
        AnswerCase{"proxy",
                   "PROXY proxy.corp.example:3128",
                   {"http proxy.corp.example 3128 | PROXY proxy.corp.example:3128"}},
        AnswerCase{"http keyword", "HTTP p:8080", {"http p 8080 | HTTP p:8080"}},
        AnswerCase{"https", "HTTPS p:8443", {"https p 8443 | HTTPS p:8443"}},
        AnswerCase{"socks is socks5", "SOCKS s:1080", {"socks5 s 1080 | SOCKS s:1080"}},
        AnswerCase{"socks5", "SOCKS5 s:9050", {"socks5 s 9050 | SOCKS5 s:9050"}},
        AnswerCase{"socks4", "SOCKS4 s:1081", {"socks4a s 1081 | SOCKS4 s:1081"}},
        AnswerCase{"default ports",
                   "PROXY a; HTTPS b; SOCKS c; SOCKS4 d",
                   {"http a 80 | PROXY a",
                    "https b 443 | HTTPS b",
                    "socks5 c 1080 | SOCKS c",
                    "socks4a d 1080 | SOCKS4 d"}},
        AnswerCase{"in order with failover to direct",
                   "PROXY a:1; PROXY b:2; DIRECT",
                   {"http a 1 | PROXY a:1", "http b 2 | PROXY b:2", "direct | DIRECT"}},
        AnswerCase{"any letter case",
                   "proxy a:1;Direct;hTTps b:2",
                   {"http a 1 | PROXY a:1", "direct | DIRECT", "https b 2 | HTTPS b:2"}},
        AnswerCase{"blanks around and inside entries",
                   "  PROXY \t a:1  ;\n DIRECT \r\n",
                   {"http a 1 | PROXY a:1", "direct | DIRECT"}},
        AnswerCase{"empty entries passed over", ";;PROXY a:1;;", {"http a 1 | PROXY a:1"}},
        AnswerCase{
            "unknown keywords skipped", "QUIC a:1; FTP b:2; PROXY c:3", {"http c 3 | PROXY c:3"}},
        AnswerCase{"every entry skipped gives none", "QUIC a:1; BLOCK", {}},
        AnswerCase{"ipv6 in brackets",
                   "PROXY [fd00::1]:3128; HTTPS [::1]",
                   {"http [fd00::1] 3128 | PROXY [fd00::1]:3128", "https [::1] 443 | HTTPS [::1]"}},
        AnswerCase{"bare ipv6 refused", "PROXY fd00::1:3128", {}},
        AnswerCase{"proxy without address skipped", "PROXY; PROXY  ; DIRECT", {"direct | DIRECT"}},
        AnswerCase{"direct with an address skipped", "DIRECT a:1", {}},
        AnswerCase{"two words skipped", "PROXY a:1 b:2", {}},
        AnswerCase{"user information skipped", "PROXY alice:s3cret@p:3128", {}},
        AnswerCase{"path skipped", "PROXY p:3128/x; PROXY p:3128?x; PROXY p:3128#x", {}},
        AnswerCase{"bad port skipped",
                   "PROXY p:0; PROXY p:65536; PROXY p:x; PROXY p:3128",
                   {"http p 3128 | PROXY p:3128"}},
        AnswerCase{"bad host skipped", "PROXY pro<xy:1; PROXY :1", {}},
        AnswerCase{"comma is no separator", "PROXY a:1, PROXY b:2", {}},
        AnswerCase{"keyword glued to address", "PROXYa:1", {}}),
    CaseName());

}  // namespace
}  // namespace kestrun
