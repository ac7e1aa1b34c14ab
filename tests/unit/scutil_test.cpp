// The reader of `scutil --proxy` on captured and crafted outputs, the PAC choice it leads to,
// and the masked form of a PAC address.

#include "netproxy/scutil.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/unit/case_name.h"
#include "tests/unit/fake_tools.h"

namespace kestrun::netproxy {

void PrintTo(const ScutilProxy& p, std::ostream* os) {
    *os << "{read=" << p.read << " enable=\"" << p.proxyAutoConfigEnable << "\" url=\""
        << p.proxyAutoConfigUrl << "\" wpad=\"" << p.proxyAutoDiscoveryEnable << "\" fallback=\""
        << p.fallBackAllowed << "\"}";
}

namespace {

ScutilProxy readAs(std::string enable, std::string url, std::string wpad = "",
                   std::string fallback = "") {
    return {true, std::move(enable), std::move(url), std::move(wpad), std::move(fallback)};
}

// ---- ParseScutilProxy ---------------------------------------------------------------------

struct ScutilCase : NamedCase {
    std::string output;
    ScutilProxy expected;
};

class ParseScutilProxyTest : public testing::TestWithParam<ScutilCase> {};

TEST_P(ParseScutilProxyTest, ReadsTheTopLevelKeysOnly) {
    EXPECT_EQ(ParseScutilProxy(GetParam().output), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Captured, ParseScutilProxyTest,
    testing::Values(
        ScutilCase{"pac only",
                   Fixture("scutil/pac-only.txt"),
                   readAs("1", "http://wpad.company.com/wpad.dat")},
        ScutilCase{"no proxy", Fixture("scutil/no-proxy.txt"), readAs("0", "", "0")},
        ScutilCase{"loopback pac with scoped copy",
                   Fixture("scutil/pac-scoped.txt"),
                   readAs("1", "http://127.0.0.1:9000/systemproxy-5f0c3b.pac?token=a1b2c3", "0")},
        ScutilCase{"profile without fallback",
                   Fixture("scutil/profile-no-fallback.txt"),
                   readAs("1", "https://pac.corp.example/proxy.pac", "", "0")},
        // The en0 block's PAC is that device's alone: the top level has WPAD only.
        ScutilCase{"pac in the scoped block only",
                   Fixture("scutil/wpad-scoped-only.txt"),
                   readAs("", "", "1")}),
    CaseName());

INSTANTIATE_TEST_SUITE_P(
    Crafted, ParseScutilProxyTest,
    testing::Values(
        ScutilCase{"empty output", "", {}},
        ScutilCase{"empty dictionary", "<dictionary> {\n}\n", readAs("", "")},
        ScutilCase{"not a dictionary", "No proxy configuration\n", {}},
        ScutilCase{"text before the dictionary", "warning\n<dictionary> {\n}\n", {}},
        ScutilCase{"text after the dictionary", "<dictionary> {\n}\nmore\n", {}},
        ScutilCase{"never closed",
                   "<dictionary> {\n  ProxyAutoConfigEnable : 1\n"
                   "  ProxyAutoConfigURLString : http://p/x.pac\n",
                   {}},
        ScutilCase{
            "nested block never closed",
            "<dictionary> {\n  __SCOPED__ : <dictionary> {\n  ProxyAutoConfigEnable : 1\n}\n",
            {}},
        ScutilCase{"a line that is no key and value", "<dictionary> {\n  garbage\n}\n", {}},
        ScutilCase{
            "empty value", "<dictionary> {\n  ProxyAutoConfigURLString : \n}\n", readAs("", "")},
        ScutilCase{"value holding the separator",
                   "<dictionary> {\n  ProxyAutoConfigURLString : http://p/a : b\n}\n",
                   readAs("", "http://p/a : b")},
        ScutilCase{"later key wins",
                   "<dictionary> {\n  ProxyAutoConfigEnable : 0\n  ProxyAutoConfigEnable : 1\n}\n",
                   readAs("1", "")},
        ScutilCase{"array entries are not keys",
                   "<dictionary> {\n  ExceptionsList : <array> {\n    0 : FallBackAllowed : 0\n"
                   "    ProxyAutoConfigEnable : 1\n  }\n}\n",
                   readAs("", "")},
        ScutilCase{"keys after a nested block count again",
                   "<dictionary> {\n  __SCOPED__ : <dictionary> {\n    en0 : <dictionary> {\n"
                   "      ProxyAutoConfigEnable : 0\n    }\n  }\n  ProxyAutoConfigEnable : 1\n}\n",
                   readAs("1", "")},
        ScutilCase{"carriage returns and tabs",
                   "<dictionary> {\r\n\tProxyAutoConfigEnable : 1\r\n}\r\n",
                   readAs("1", "")},
        ScutilCase{"keys are case-sensitive",
                   "<dictionary> {\n  proxyautoconfigenable : 1\n}\n",
                   readAs("", "")}),
    CaseName());

TEST(ProxyGetScutilTest, RunsScutilByItsAbsolutePathAndReadsNothingWhenItFails) {
    FakeTools tools{{{{"/usr/sbin/scutil", "--proxy"}, Printed("scutil/pac-only.txt")}}};
    EXPECT_EQ(ProxyGetScutil(tools.Runner()).proxyAutoConfigUrl,
              "http://wpad.company.com/wpad.dat");
    EXPECT_EQ(tools.runs, (std::vector<Argv>{{"/usr/sbin/scutil", "--proxy"}}));

    FakeTools failing{
        {{{"/usr/sbin/scutil", "--proxy"}, Printed("scutil/pac-only.txt", "exit status 1")}}};
    EXPECT_EQ(ProxyGetScutil(failing.Runner()), ScutilProxy{});
    FakeTools missing{{}};
    EXPECT_EQ(ProxyGetScutil(missing.Runner()), ScutilProxy{});
}

// ---- ChoosePac -----------------------------------------------------------------------------

struct ChoiceCase : NamedCase {
    ScutilProxy scutil;
    PacChoice::Kind kind;
    std::string reason;
    bool wpad;
    bool fallBackAllowed;
};

class ChoosePacTest : public testing::TestWithParam<ChoiceCase> {};

TEST_P(ChoosePacTest, DecidesFromTheKeys) {
    const ChoiceCase& c = GetParam();
    const PacChoice choice = ChoosePac(c.scutil);
    EXPECT_EQ(choice.kind, c.kind);
    EXPECT_EQ(choice.reason, c.reason);
    EXPECT_EQ(choice.wpad, c.wpad);
    EXPECT_EQ(choice.fallBackAllowed, c.fallBackAllowed);
    if (c.kind == PacChoice::Kind::kUse || c.kind == PacChoice::Kind::kNotUsed) {
        EXPECT_EQ(choice.url, c.scutil.proxyAutoConfigUrl);
    }
}

using Kind = PacChoice::Kind;
const char kFileReason[] = "a file: address (only http:// and https:// scripts are fetched)";

INSTANTIATE_TEST_SUITE_P(
    Cases, ChoosePacTest,
    testing::Values(
        //         name, scutil, kind, reason, wpad, fallBackAllowed
        ChoiceCase{"nothing read", {}, Kind::kNone, "", false, true},
        ChoiceCase{"http", readAs("1", "http://p/x.pac"), Kind::kUse, "", false, true},
        ChoiceCase{"https", readAs("1", "https://p/x.pac"), Kind::kUse, "", false, true},
        ChoiceCase{
            "scheme in capitals", readAs("1", "HTTP://p/x.pac"), Kind::kUse, "", false, true},
        ChoiceCase{"switched off", readAs("0", "http://p/x.pac"), Kind::kNone, "", false, true},
        ChoiceCase{"enable must be exactly 1",
                   readAs("yes", "http://p/x.pac"),
                   Kind::kNone,
                   "",
                   false,
                   true},
        ChoiceCase{
            "blank address", readAs("1", ""), Kind::kNotUsed, "no address is set", false, true},
        ChoiceCase{"null address",
                   readAs("1", "(null)"),
                   Kind::kNotUsed,
                   "no address is set",
                   false,
                   true},
        ChoiceCase{"file address",
                   readAs("1", "file:///Library/p.pac"),
                   Kind::kNotUsed,
                   kFileReason,
                   false,
                   true},
        ChoiceCase{"file address in capitals",
                   readAs("1", "FILE:///p.pac"),
                   Kind::kNotUsed,
                   kFileReason,
                   false,
                   true},
        ChoiceCase{"other scheme",
                   readAs("1", "ftp://p/x.pac"),
                   Kind::kNotUsed,
                   "not an http:// or https:// address",
                   false,
                   true},
        ChoiceCase{"no scheme",
                   readAs("1", "p/x.pac"),
                   Kind::kNotUsed,
                   "not an http:// or https:// address",
                   false,
                   true},
        ChoiceCase{"wpad alone", readAs("", "", "1"), Kind::kWpad, "", true, true},
        ChoiceCase{"wpad beside a usable pac",
                   readAs("1", "http://p/x.pac", "1"),
                   Kind::kUse,
                   "",
                   true,
                   true},
        ChoiceCase{"wpad beside a blank address",
                   readAs("1", "", "1"),
                   Kind::kNotUsed,
                   "no address is set",
                   true,
                   true},
        ChoiceCase{"fallback forbidden",
                   readAs("1", "http://p/x.pac", "", "0"),
                   Kind::kUse,
                   "",
                   false,
                   false},
        ChoiceCase{
            "fallback 1", readAs("1", "http://p/x.pac", "", "1"), Kind::kUse, "", false, true},
        ChoiceCase{"fallback other than 0 allows",
                   readAs("1", "", "", "no"),
                   Kind::kNotUsed,
                   "no address is set",
                   false,
                   true}),
    CaseName());

// ---- MaskUrlQuery -------------------------------------------------------------------------

struct QueryMaskCase : NamedCase {
    std::string url;
    std::string shown;
};

class MaskUrlQueryTest : public testing::TestWithParam<QueryMaskCase> {};

TEST_P(MaskUrlQueryTest, HidesQueryFragmentAndPassword) {
    EXPECT_EQ(MaskUrlQuery(GetParam().url), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MaskUrlQueryTest,
    testing::Values(
        QueryMaskCase{"no query", "http://p/x.pac", "http://p/x.pac"},
        QueryMaskCase{"query",
                 "http://127.0.0.1:9000/x.pac?token=s3cret&u=a",
                 "http://127.0.0.1:9000/x.pac?xxxxx"},
        QueryMaskCase{"empty query", "http://p/x.pac?", "http://p/x.pac?xxxxx"},
        QueryMaskCase{"fragment", "http://p/x.pac#s3cret", "http://p/x.pac#xxxxx"},
        QueryMaskCase{"query then fragment", "http://p/x.pac?a=1#b", "http://p/x.pac?xxxxx"},
        QueryMaskCase{"password", "http://alice:s3cret@p/x.pac", "http://alice:xxxxx@p/x.pac"},
        QueryMaskCase{"password and query",
                 "http://alice:s3cret@p/x.pac?t=1",
                 "http://alice:xxxxx@p/x.pac?xxxxx"},
        QueryMaskCase{
            "at sign in the query", "http://alice:pw?t=1@evil.example/", "http://alice:pw?xxxxx"},
        QueryMaskCase{
            "user without password", "http://alice@p/x.pac?t=a:b@c", "http://xxxxx@p/x.pac?xxxxx"},
        QueryMaskCase{"blank", "", "\"\""}, QueryMaskCase{"null", "(null)", "(null)"}),
    CaseName());

}  // namespace
}  // namespace kestrun::netproxy
