/*
 * Checks the installer's text-building and setting-reading functions on plain inputs, with the
 * expected results written out in full. Parameters become a query string, which is then seen again
 * at the end of the version address. The other tables cover which address templates a build
 * accepts, how the size-limit message picks its unit, and which proxy settings count once exported
 * variables lie over an environment. That environment is a map handed in through a lookup
 * function, so no test has to change the process's own variables.
 */
#include "agent-installer/installer/installer.h"

#include <gtest/gtest.h>

#include "agent-installer/installer/url_template.h"

namespace kestrun {
namespace {

struct QueryCase {
    TextMap params;
    const char* query;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// QueryCase; without it a failing case would be shown as raw bytes.
void PrintTo(const QueryCase& c, std::ostream* os) {
    *os << c.query;
}

class EncodeQueryTest : public testing::TestWithParam<QueryCase> {};

TEST_P(EncodeQueryTest, Encodes) {
    EXPECT_EQ(EncodeQuery(GetParam().params), GetParam().query);
}

// A blank becomes + and a literal + becomes %2B, so the two stay apart. Bytes are escaped one at a
// time in upper-case hex, so \xff, which is not valid UTF-8, still gives %FF. Names are encoded
// like values, and an empty name or value keeps its = sign.
INSTANTIATE_TEST_SUITE_P(Params, EncodeQueryTest,
                         testing::Values(
                             // parameters                                    query
                             QueryCase{{{"realm", "prod"}, {"orgid", "42"}, {"site", "a b"}},
                                       "orgid=42&realm=prod&site=a+b"},
                             // byte order: upper case before lower case, "_" between them
                             QueryCase{{{"b", "1"}, {"B", "2"}, {"_", "3"}, {"a", "4"}},
                                       "B=2&_=3&a=4&b=1"},
                             QueryCase{{{"k", "AZaz09-_.~"}}, "k=AZaz09-_.~"},
                             QueryCase{{{"k", "/&=+?#%"}}, "k=%2F%26%3D%2B%3F%23%25"},
                             QueryCase{{{"k", "\xc3\xa9\x01\xff"}}, "k=%C3%A9%01%FF"},
                             QueryCase{{{"a key", "x y  z"}}, "a+key=x+y++z"},
                             QueryCase{{{"", ""}, {"orgid", ""}}, "=&orgid="},
                             QueryCase{{{"/opt/a", "b/tool"}}, "%2Fopt%2Fa=b%2Ftool"}));

TEST(GetAgentVersionUrlTest, PutsTheRealmInTheHostAndTheArgumentsInTheQuery) {
    // The default template of the build.
    TextMap args = {{"realm", "stage"}, {"orgid", "42"}, {"site", "main a/\xc3\xa9"}};
    // The realm appears twice because it is also an ordinary entry of args.
    EXPECT_EQ(getAgentVersionURL(args, "stage"),
              "https://versions.stage.tarvex.example/api/get_latest_agent_version/"
              "?orgid=42&realm=stage&site=main+a%2F%C3%A9");
}

TEST(VersionUrlTemplateTest, BuildAcceptsOnlyAnHttpsAddressWithOneRealmPlaceholder) {
    // What the compile-time checks of the build setting decide.
    struct Case {
        const char* text;
        // True for exactly one %s, with %% allowed as a literal percent sign; a second %s, another
        // conversion such as %d or a lone % at the end makes it false.
        bool oneRealm;
        bool https;
    };
    const Case cases[] = {
        {"https://versions.%s.tarvex.example/api/get_latest_agent_version/", true, true},
        {"https://%s.example/100%%/", true, true},
        {"http://versions.%s.tarvex.example/api/get_latest_agent_version/", true, false},
        {"HTTPS://versions.%s.tarvex.example/", true, false},
        {"ftp://versions.%s.tarvex.example/", true, false},
        {"//versions.%s.tarvex.example/", true, false},
        {" https://versions.%s.tarvex.example/", true, false},
        {"https://versions.tarvex.example/", false, true},
        {"https://%s.%s.example/", false, true},
        {"https://%d.example/", false, true},
        {"https://%s.example/%", false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HasOneRealmPlaceholder(c.text), c.oneRealm) << c.text;
        EXPECT_EQ(IsHttpsTemplate(c.text), c.https) << c.text;
    }
}

TEST(PackageTooLargeTest, NamesTheLimitInBytesAndInTheLargestUnitThatDividesIt) {
    const std::string tail = "; the download was stopped";
    EXPECT_EQ(PackageTooLarge(4294967296),
              "package larger than the limit of 4294967296 bytes "
              "(4 GiB)" +
                  tail);
    EXPECT_EQ(PackageTooLarge(65536),
              "package larger than the limit of 65536 bytes (64 KiB)" + tail);
    // 3670016 bytes are 3.5 MiB, so MiB does not divide them and the message falls back to 3670016
    // / 1024 = 3584 KiB.
    EXPECT_EQ(PackageTooLarge(3 * 1024 * 1024 + 512 * 1024),
              "package larger than the limit of 3670016 bytes (3584 KiB)" + tail);
    EXPECT_EQ(PackageTooLarge(1099511627776),
              "package larger than the limit of 1099511627776 "
              "bytes (1 TiB)" +
                  tail);
    // Not a multiple of 1024, so no unit in brackets follows.
    EXPECT_EQ(PackageTooLarge(100000), "package larger than the limit of 100000 bytes" + tail);
}

// What the requests read after the export: discovery's variables as setenv lays them over the
// environment, then each setting as the first non-empty of its upper- and lower-case name.
TEST(ProxyEnvironmentAfterExportTest, LaysTheExportedVariablesOverTheEnvironment) {
    struct {
        const char* name;
        TextMap exported;
        TextMap environment;
        // Fields that a case leaves out keep their defaults and are still compared below.
        ProxyEnvironment read;  // its pac is never set here
    } cases[] = {
        {"nothing anywhere", {}, {}, {}},
        {"exported only",
         {{"https_proxy", "proxy.corp.example:3128"}, {"http_proxy", "proxy.corp.example:3129"}},
         {},
         {.httpsProxy = "proxy.corp.example:3128", .httpProxy = "proxy.corp.example:3129"}},
        {"an upper-case variable wins over the exported one",
         {{"https_proxy", "proxy.corp.example:3128"}},
         {{"HTTPS_PROXY", "mdm.example:8080"}},
         {.httpsProxy = "mdm.example:8080"}},
        {"the export replaces a variable set empty",
         {{"https_proxy", "proxy.corp.example:3128"}},
         {{"https_proxy", ""}},
         {.httpsProxy = "proxy.corp.example:3128"}},
        {"the rest of the environment stays",
         {{"http_proxy", "proxy.corp.example:3129"}},
         {{"no_proxy", ".corp.example"}, {"REQUEST_METHOD", ""}},
         {.httpProxy = "proxy.corp.example:3129", .noProxy = ".corp.example", .cgi = true}},
    };
    for (const auto& c : cases) {
        netproxy::ProxyDiscovery discovery;
        discovery.variables = c.exported;
        const TextMap& environment = c.environment;
        const ProxyEnvironment read =
            ProxyEnvironmentAfterExport(discovery, [&environment](const char* name) {
                // Answers like getenv: null for a name that is not set, an empty string for one
                // set empty. The difference counts for REQUEST_METHOD, whose empty value still
                // makes cgi true. The pointer leads into the case's own map, which outlives the
                // call.
                auto found = environment.find(name);
                return found != environment.end() ? found->second.c_str() : nullptr;
            });
        EXPECT_EQ(read.httpsProxy, c.read.httpsProxy) << c.name;
        EXPECT_EQ(read.httpProxy, c.read.httpProxy) << c.name;
        EXPECT_EQ(read.noProxy, c.read.noProxy) << c.name;
        EXPECT_EQ(read.cgi, c.read.cgi) << c.name;
        EXPECT_FALSE(read.pac) << c.name;
    }
}

}  // namespace
}  // namespace kestrun
