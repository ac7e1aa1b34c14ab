// The pure parsers and renderers of proxy discovery, on text in the tools' own formats.

#include "netproxy/parse.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/unit/case_name.h"
#include "tests/unit/fake_tools.h"
#include "tests/unit/records_print.h"

namespace kestrun::netproxy {
namespace {

// ---- ParseServiceListing ------------------------------------------------------------------

struct ListingCase : NamedCase {
    std::string output;
    std::vector<ServiceRecord> expected;
};

class ParseServiceListingTest : public testing::TestWithParam<ListingCase> {};

TEST_P(ParseServiceListingTest, BuildsServiceRecords) {
    EXPECT_EQ(ParseServiceListing(GetParam().output), GetParam().expected);
}

const char kHeader[] = "An asterisk (*) denotes that a network service is disabled.\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseServiceListingTest,
    testing::Values(
        ListingCase{"Empty", "", {}}, ListingCase{"HeaderOnly", kHeader, {}},
        ListingCase{"NoHardwarePortLine", "(1) Wi-Fi\n(Device: en0)\n", {}},
        ListingCase{
            "TypicalListing",
            std::string(kHeader) +
                "(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n\n"
                "(2) USB 10/100/1000 LAN 2\n(Hardware Port: USB 10/100/1000 LAN, Device: en11)\n\n"
                "(*) Office VPN\n(Hardware Port: L2TP, Device: )\n",
            {{.service = "Wi-Fi", .hardwarePort = "Wi-Fi", .device = "en0"},
             {.service = "USB 10/100/1000 LAN 2",
              .hardwarePort = "USB 10/100/1000 LAN",
              .device = "en11"},
             {.service = "Office VPN", .hardwarePort = "L2TP", .device = "", .disabled = true}}},
        ListingCase{"RenamedServiceAndSparseNumbers",
                    "(3) Office Ethernet\n(Hardware Port: Ethernet, Device: en5)\n"
                    "(17) Thunderbolt Bridge\n(Hardware Port: Thunderbolt Bridge, Device: "
                    "bridge0)\n",
                    {{.service = "Office Ethernet", .hardwarePort = "Ethernet", .device = "en5"},
                     {.service = "Thunderbolt Bridge",
                      .hardwarePort = "Thunderbolt Bridge",
                      .device = "bridge0"}}},
        // Without a "(N) Name" line right before, the hardware port is all there is.
        ListingCase{"NoNameLine",
                    "(Hardware Port: Wi-Fi, Device: en0)\n",
                    {{.hardwarePort = "Wi-Fi", .device = "en0"}}},
        ListingCase{"BlankLineBetweenNameAndPort",
                    "(1) Wi-Fi\n\n(Hardware Port: Wi-Fi, Device: en0)\n",
                    {{.hardwarePort = "Wi-Fi", .device = "en0"}}},
        ListingCase{"HeaderIsNoName",
                    std::string(kHeader) + "(Hardware Port: Wi-Fi, Device: en0)\n",
                    {{.hardwarePort = "Wi-Fi", .device = "en0"}}},
        ListingCase{"NameLineNeedsNumberOrAsterisk",
                    "(x) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n"
                    "() Other\n(Hardware Port: Other, Device: en1)\n"
                    "(1)NoBlank\n(Hardware Port: Third, Device: en2)\n",
                    {{.hardwarePort = "Wi-Fi", .device = "en0"},
                     {.hardwarePort = "Other", .device = "en1"},
                     {.hardwarePort = "Third", .device = "en2"}}},
        // A name keeps its parentheses, commas and colons: it is taken whole.
        ListingCase{"NameWithPunctuation",
                    "(4) VPN (Corp, EU): Main\n(Hardware Port: com.example.vpn, Device: utun3)\n",
                    {{.service = "VPN (Corp, EU): Main",
                      .hardwarePort = "com.example.vpn",
                      .device = "utun3"}}},
        ListingCase{"StrayCommaDropsOnlyThatLine",
                    "(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0,)\n"
                    "(2) Ethernet\n(Hardware Port: Ethernet, Device: en1)\n",
                    {{.service = "Ethernet", .hardwarePort = "Ethernet", .device = "en1"}}},
        ListingCase{"PieceWithoutColonDropsLine", "(Hardware Port: Wi-Fi, Device en0)\n", {}},
        // Every ":" splits: the value keeps only its text before the second ":". A piece of
        // another label still needs its ":", but gives nothing.
        ListingCase{"ValueWithColonIsCut",
                    "(Hardware Port: Bluetooth PAN, Device: en:7, Extra: a:b:c)\n",
                    {{.hardwarePort = "Bluetooth PAN", .device = "en"}}},
        ListingCase{"LaterPieceReplacesEarlier",
                    "(Hardware Port: A, Device: en0, Device: en1)\n",
                    {{.hardwarePort = "A", .device = "en1"}}},
        // The label is the whole text before the ":", so this line names no hardware port.
        ListingCase{"MatchAnywhereInLine",
                    "junk before Hardware Port: X, Device: en3 (trailing)\n",
                    {{.hardwarePort = "", .device = "en3 trailing"}}},
        ListingCase{"CrlfLines",
                    "(1) Wi-Fi\r\n(Hardware Port: Wi-Fi, Device: en0)\r\n\r\n",
                    {{.service = "Wi-Fi", .hardwarePort = "Wi-Fi", .device = "en0"}}},
        ListingCase{"UnicodeBlanksTrimmed",
                    "(1) Wi-Fi\u00A0\n(Hardware Port:\u00A0Wi-Fi\u2003, Device:\u3000en0\u0085)\n",
                    {{.service = "Wi-Fi", .hardwarePort = "Wi-Fi", .device = "en0"}}},
        ListingCase{"NoTrailingNewline",
                    "(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)",
                    {{.service = "Wi-Fi", .hardwarePort = "Wi-Fi", .device = "en0"}}},
        // A "(*)" line with nothing after it names nothing, so it disables nothing either.
        ListingCase{"DisabledMarkWithoutName",
                    "(*) \n(Hardware Port: Wi-Fi, Device: en0)\n",
                    {{.hardwarePort = "Wi-Fi", .device = "en0"}}},
        ListingCase{"CaseMatters", "(hardware port: Wi-Fi, Device: en0)\n", {}}),
    CaseName());

// ---- ParseProxyQuery ----------------------------------------------------------------------

struct QueryCase : NamedCase {
    std::string output;
    ProxySetting expected;
};

class ParseProxyQueryTest : public testing::TestWithParam<QueryCase> {};

TEST_P(ParseProxyQueryTest, KeepsLabelledLines) {
    EXPECT_EQ(ParseProxyQuery(GetParam().output), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseProxyQueryTest,
    testing::Values(QueryCase{"Empty", "", {}},
                    QueryCase{"Enabled",
                              "Enabled: Yes\nServer: proxy.corp.example\nPort: 3128\n"
                              "Authenticated Proxy Enabled: 0\n",
                              {.enabled = "Yes", .server = "proxy.corp.example", .port = "3128"}},
                    QueryCase{"NeverSet",
                              "Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n",
                              {.enabled = "No", .server = "", .port = "0"}},
                    // Only the first ":" splits, so addresses with ":" stay whole.
                    QueryCase{"ValueKeepsLaterColons",
                              "Server: http://user:pw@[fd00::1]:8080\n",
                              {.server = "http://user:pw@[fd00::1]:8080"}},
                    QueryCase{"LinesWithoutColonIgnored",
                              "Wi-Fi is not a recognized network service.\n"
                              "** Error: The parameters were not valid.\nPort: 8080\n",
                              {.port = "8080"}},
                    QueryCase{"LaterLineReplaces", "Port: 1\nPort: 2\n", {.port = "2"}},
                    QueryCase{"EmptyLabel", ": x\n", {}},
                    // Labels match whole: "Authenticated Proxy Enabled" is not "Enabled".
                    QueryCase{"LabelsMatchWhole",
                              "Authenticated Proxy Enabled: 1\nServer Name: x\nenabled: Yes\n",
                              {}},
                    QueryCase{
                        "CrlfAndUnicodeBlanks",
                        "Enabled: Yes\r\n\u00A0Server\u2002:\u3000proxy\u0085\r\nPort: 3128\r\n",
                        {.enabled = "Yes", .server = "proxy", .port = "3128"}}),
    CaseName());

// ---- MaskPassword and RenderVariables -----------------------------------------------------

struct MaskCase : NamedCase {
    std::string value;
    std::string expected;
};

class MaskPasswordTest : public testing::TestWithParam<MaskCase> {};

TEST_P(MaskPasswordTest, HidesOnlyThePassword) {
    EXPECT_EQ(MaskPassword(GetParam().value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MaskPasswordTest,
    testing::Values(
        MaskCase{"HostPort", "proxy.corp.example:3128", "proxy.corp.example:3128"},
        MaskCase{"EmptyServer", ":8080", ":8080"}, MaskCase{"Empty", "", ""},
        MaskCase{"SchemeHostPort", "http://proxy:3128", "http://proxy:3128"},
        // A user name given alone is a token.
        MaskCase{"UserWithoutPassword", "http://tok3n@proxy:3128", "http://xxxxx@proxy:3128"},
        MaskCase{"NoSchemeUserWithoutPassword", "tok3n@proxy:3128", "xxxxx@proxy:3128"},
        MaskCase{"UserWithAtWithoutPassword", "http://t@k3n@proxy:3128", "http://xxxxx@proxy:3128"},
        MaskCase{"SchemeUserPassword",
                 "http://alice:s3cret@proxy:3128",
                 "http://alice:xxxxx@proxy:3128"},
        MaskCase{"NoSchemeUserPassword", "alice:s3cret@proxy:3128", "alice:xxxxx@proxy:3128"},
        MaskCase{"EmptyPassword", "http://alice:@proxy:3128", "http://alice:xxxxx@proxy:3128"},
        // An unencoded "@" or ":" in the password is still all masked.
        MaskCase{"PasswordWithAtAndColon",
                 "https://alice:p@ss:w0rd@proxy:3128/",
                 "https://alice:xxxxx@proxy:3128/"},
        MaskCase{"EncodedPassword",
                 "socks5://a%40b:p%2Fw@[fd00::1]:1080",
                 "socks5://a%40b:xxxxx@[fd00::1]:1080"},
        MaskCase{
            "Utf8Password", "http://alice:p\xc3\xa4ss@proxy:3128", "http://alice:xxxxx@proxy:3128"},
        // The user information ends at the last "@", whatever it holds.
        MaskCase{
            "SlashInPassword", "http://alice:pa/ss@proxy:3128", "http://alice:xxxxx@proxy:3128"},
        MaskCase{"QuestionMarkInPassword",
                 "http://alice:pa?ss@proxy:3128",
                 "http://alice:xxxxx@proxy:3128"},
        MaskCase{
            "HashInPassword", "http://alice:pa#ss@proxy:3128", "http://alice:xxxxx@proxy:3128"},
        MaskCase{"AtInPassword", "http://alice:p@ss@proxy:3128", "http://alice:xxxxx@proxy:3128"},
        MaskCase{"SchemeLikeTextInPassword", "alice:pa://ss@proxy:3128", "alice:xxxxx@proxy:3128"},
        // Where a path "@" cannot be told from one in a password, the mask errs on the safe side.
        MaskCase{"AtInPathIsMaskedToo", "http://proxy:3128/a@b", "http://proxy:xxxxx@b"},
        MaskCase{"AtInPathWithoutColonIsMaskedToo", "http://proxy/a@b", "http://xxxxx@b"},
        MaskCase{"NoAtKeepsTheValue", "http://proxy:3128/a:b", "http://proxy:3128/a:b"}),
    CaseName());

TEST(RenderVariablesTest, AscendingNamesSingleBlanksAndMaskedPasswords) {
    EXPECT_EQ(RenderVariables({}), "map[]");
    EXPECT_EQ(RenderVariables({{"https_proxy", "proxy:3128"}}), "map[https_proxy:proxy:3128]");
    EXPECT_EQ(RenderVariables({{"https_proxy", "s:443"}, {"http_proxy", "h:80"}}),
              "map[http_proxy:h:80 https_proxy:s:443]");
    EXPECT_EQ(RenderVariables({{"https_proxy", "http://u:pw@s:443"}, {"http_proxy", ":"}}),
              "map[http_proxy:: https_proxy:http://u:xxxxx@s:443]");
}

// ---- ParseInterfaceAddresses --------------------------------------------------------------

struct AddressesCase : NamedCase {
    std::string output;
    std::vector<std::string> addresses;
};

class ParseInterfaceAddressesTest : public testing::TestWithParam<AddressesCase> {};

TEST_P(ParseInterfaceAddressesTest, KeepsInetAndInet6InPrintedOrder) {
    EXPECT_EQ(ParseInterfaceAddresses(GetParam().output), GetParam().addresses);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseInterfaceAddressesTest,
    testing::Values(
        AddressesCase{"captured active device",
                      Fixture("ifconfig/en0-active.txt"),
                      {"fe80::1c8b:92ff:fe3a:7d41", "192.168.1.23"}},
        AddressesCase{"inactive device has none", Fixture("ifconfig/en0-inactive.txt"), {}},
        AddressesCase{"several of each",
                      "en0: flags=8863<UP> mtu 1500\n\tinet 10.0.0.5 netmask 0xff000000\n"
                      "\tinet6 2001:db8::5 prefixlen 64 autoconf secured\n"
                      "\tinet 172.16.0.9 netmask 0xffff0000\n",
                      {"10.0.0.5", "2001:db8::5", "172.16.0.9"}},
        AddressesCase{"only detail lines count", "inet 1.2.3.4\n\tether 3c:22:fb:12:34:56\n", {}},
        AddressesCase{"a word without address", "\tinet\n\tinet6 %en0\n", {}},
        AddressesCase{"blanks between words", "\tinet  10.1.2.3 netmask 0xff\n", {"10.1.2.3"}}),
    CaseName());

}  // namespace
}  // namespace kestrun::netproxy
