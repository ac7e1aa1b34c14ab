// The selection and export of proxy discovery: the tool runs of one selection, the service and
// proxies chosen, and the address a proxy setting is exported as.

#include "netproxy/netproxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/proxy_env.h"
#include "netproxy/parse.h"
#include "tests/unit/fake_tools.h"
#include "tests/unit/records_print.h"

namespace kestrun::netproxy {
namespace {

TEST(ProxyAddressTest, BracketsIpv6LiteralsOnly) {
    struct {
        const char* server;
        const char* port;
        const char* exported;
        const char* readAs;  // the host the proxy rules read, nullptr: no proxy
    } cases[] = {
        {"proxy.corp.example", "3128", "proxy.corp.example:3128", "proxy.corp.example"},
        {"10.0.0.1", "3128", "10.0.0.1:3128", "10.0.0.1"},
        {"fd00::1", "3128", "[fd00::1]:3128", "[fd00::1]"},
        {"::1", "8080", "[::1]:8080", "[::1]"},
        {"2001:db8::a:b:c:d", "3128", "[2001:db8::a:b:c:d]:3128", "[2001:db8::a:b:c:d]"},
        {"::ffff:10.0.0.1", "3128", "[::ffff:10.0.0.1]:3128", "[::ffff:10.0.0.1]"},
        // already bracketed: as given, which reads the same
        {"[fd00::1]", "3128", "[fd00::1]:3128", "[fd00::1]"},
        // a zone: the proxy rules read none, bracketed or not, so it stays as it was
        {"fe80::1%en0", "3128", "fe80::1%en0:3128", nullptr},
        // not IPv6 literals: as given
        {"fd00::1::2", "3128", "fd00::1::2:3128", nullptr},
        {"proxy:8080", "3128", "proxy:8080:3128", nullptr},
        {"", "3128", ":3128", nullptr},
        {"fd00::1", "", "[fd00::1]:", "[fd00::1]"},
    };
    for (const auto& c : cases) {
        const std::string exported = ProxyAddress(c.server, c.port);
        EXPECT_EQ(exported, c.exported) << c.server;
        std::optional<ProxyUrl> read = ParseProxyUrl(exported);
        EXPECT_EQ(read ? read->host : "(no proxy)", c.readAs ? c.readAs : "(no proxy)") << c.server;
    }
}

TEST(ProxyGetCurrentTest, ReadsEverythingAgainAfterTheActivityTests) {
    FakeTools tools{With(TypicalMac(),
                         {{Ifconfig("en0"), Printed("ifconfig/en0-inactive.txt")},
                          {Ifconfig("en11"), Printed("ifconfig/en11-active.txt")}})};
    const ProxyDiscovery found = ProxyGetCurrent(tools.Runner());
    EXPECT_EQ(found.activeDevice, "en11");
    EXPECT_EQ(found.activeAddresses, ParseInterfaceAddresses(Fixture("ifconfig/en11-active.txt")));
    EXPECT_EQ(found.current,
              (std::vector<ProxySetting>{SettingOf(kNeverSet, kUsb, "https", "en11"),
                                         SettingOf(kNeverSet, kUsb, "http", "en11")}));
    // What the second reading gave, the listing and its settings both.
    EXPECT_EQ(found.services,
              ParseServiceListing(Fixture("networksetup/listnetworkserviceorder.txt")));
    EXPECT_EQ(found.available, TypicalSettings());
    EXPECT_TRUE(found.variables.empty());
    std::vector<Argv> runs = TypicalReads();
    runs.insert(runs.end(), {Ifconfig("en0"), Ifconfig("en0"), Ifconfig("en11")});
    for (const Argv& read : TypicalReads()) runs.push_back(read);
    EXPECT_EQ(tools.runs, runs);
    // Every discovery tool runs in kestrun's own process group.
    EXPECT_EQ(tools.groups, std::vector<ProcessGroup>(runs.size(), ProcessGroup::kShared));
}

// Duplicated services share their hardware port and device: "Old Wi-Fi" (disabled), "Wi-Fi"
// and "Wi-Fi 2" on en0. The first enabled one is the Mac's, with the proxies it has on.
TEST(ProxyGetCurrentlyEnabledTest, TwoServicesOnOneActiveDeviceTheFirstEnabledOneWins) {
    FakeTools tools{
        {{Listing(), Printed("networksetup/listnetworkserviceorder-one-device.txt")},
         {SecureWebProxy("Old Wi-Fi"), Printed("networksetup/proxy-on.txt")},
         {SecureWebProxy("Wi-Fi"), Printed("networksetup/proxy-on.txt")},
         // on only when exactly "Yes"
         {WebProxy("Wi-Fi"), {"Enabled: yes\nServer: proxy.corp.example\nPort: 3129\n", ""}},
         {SecureWebProxy("Wi-Fi 2"), Printed("networksetup/proxy-on.txt")},
         {WebProxy("Wi-Fi 2"), Printed("networksetup/proxy-on.txt")},
         {Ifconfig("en0"), Printed("ifconfig/en0-active.txt")}}};
    const ProxyDiscovery found = ProxyGetCurrent(tools.Runner());
    EXPECT_EQ(found.current,
              (std::vector<ProxySetting>{SettingOf(kOn, "Wi-Fi", "https", "en0"),
                                         {.service = "Wi-Fi",
                                          .protocol = "http",
                                          .device = "en0",
                                          .enabled = "yes",
                                          .server = "proxy.corp.example",
                                          .port = "3129"}}));
    EXPECT_EQ(ProxyGetCurrentlyEnabled(found.current),
              std::vector<ProxySetting>{SettingOf(kOn, "Wi-Fi", "https", "en0")});
}

// A variable the environment already holds with a value keeps it; an empty one does not.
TEST(ProxyGetEnvironmentVariablesTest, KeepsAValueTheEnvironmentHolds) {
    const std::vector<ProxySetting> current = {
        SettingOf(kOn, kWifi, "https", "en0"),
        SettingOf(kOn, kWifi, "http", "en0"),
        SettingOf(kOff, kWifi, "https", "en0"),  // off: never exported, whatever it says
    };
    struct {
        const char* name;
        TextMap environment;
        TextMap variables;
    } cases[] = {
        {"nothing set",
         {},
         {{"http_proxy", "proxy.corp.example:3128"}, {"https_proxy", "proxy.corp.example:3128"}}},
        {"one set",
         {{"https_proxy", "mine:1"}},
         {{"http_proxy", "proxy.corp.example:3128"}, {"https_proxy", "mine:1"}}},
        {"one set empty",
         {{"http_proxy", ""}},
         {{"http_proxy", "proxy.corp.example:3128"}, {"https_proxy", "proxy.corp.example:3128"}}},
        // the upper-case names are not discovery's
        {"upper case set",
         {{"HTTPS_PROXY", "mine:1"}},
         {{"http_proxy", "proxy.corp.example:3128"}, {"https_proxy", "proxy.corp.example:3128"}}},
    };
    for (const auto& c : cases) {
        const TextMap& environment = c.environment;
        auto lookup = [&environment](const char* name) -> const char* {
            auto found = environment.find(name);
            return found != environment.end() ? found->second.c_str() : nullptr;
        };
        EXPECT_EQ(ProxyGetEnvironmentVariables(current, lookup), c.variables) << c.name;
    }
}

// The run exports, and the probe reports, what DiscoverProxies finds: ProxyGetCurrent's findings
// with their variables.
TEST(DiscoverProxiesTest, AddsTheVariablesToTheCurrentServicesFindings) {
    Replies replies = With(TypicalMac(), {{Ifconfig("en0"), Printed("ifconfig/en0-active.txt")}});
    FakeTools discovered{replies};
    FakeTools current{replies};
    const ProxyDiscovery found = DiscoverProxies(discovered.Runner());
    const ProxyDiscovery expected = ProxyGetCurrent(current.Runner());
    EXPECT_EQ(discovered.runs, current.runs);
    EXPECT_EQ(found.activeDevice, "en0");
    EXPECT_EQ(found.services, expected.services);
    EXPECT_EQ(found.available, TypicalSettings());
    EXPECT_EQ(found.current,
              (std::vector<ProxySetting>{SettingOf(kOn, kWifi, "https", "en0"),
                                         SettingOf(kOff, kWifi, "http", "en0")}));
    EXPECT_EQ(found.variables, (TextMap{{"https_proxy", "proxy.corp.example:3128"}}));
}

}  // namespace
}  // namespace kestrun::netproxy
