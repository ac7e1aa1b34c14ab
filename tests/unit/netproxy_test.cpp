// The selection and export of proxy discovery: the tool runs of one selection, the service and
// proxies chosen, and the address a proxy setting is exported as.

#include "netproxy/netproxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/proxy_env.h"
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
    EXPECT_EQ(ProxyGetCurrent(tools.Runner()),
              (std::vector<ProxySetting>{SettingOf(kNeverSet, kUsb, "https", "en11"),
                                         SettingOf(kNeverSet, kUsb, "http", "en11")}));
    std::vector<Argv> runs = TypicalReads();
    runs.insert(runs.end(), {Ifconfig("en0"), Ifconfig("en0"), Ifconfig("en11")});
    for (const Argv& read : TypicalReads()) runs.push_back(read);
    EXPECT_EQ(tools.runs, runs);
}

// Duplicated services share their hardware port and device: "Old Wi-Fi" (disabled), "Wi-Fi"
// and "Wi-Fi 2" on en0. The first enabled one is the Mac's, with the proxies it has on.
TEST(ProxyGetCurrentlyEnabledTest, TwoServicesOnOneActiveDeviceTheFirstEnabledOneWins) {
    Replies replies = {
        {Listing(), Printed("networksetup/listnetworkserviceorder-one-device.txt")},
        {SecureWebProxy("Old Wi-Fi"), Printed("networksetup/proxy-on.txt")},
        {SecureWebProxy("Wi-Fi"), Printed("networksetup/proxy-on.txt")},
        // on only when exactly "Yes"
        {WebProxy("Wi-Fi"), {"Enabled: yes\nServer: proxy.corp.example\nPort: 3129\n", ""}},
        {SecureWebProxy("Wi-Fi 2"), Printed("networksetup/proxy-on.txt")},
        {WebProxy("Wi-Fi 2"), Printed("networksetup/proxy-on.txt")},
        {Ifconfig("en0"), Printed("ifconfig/en0-active.txt")}};
    FakeTools current{replies};
    EXPECT_EQ(ProxyGetCurrent(current.Runner()),
              (std::vector<ProxySetting>{SettingOf(kOn, "Wi-Fi", "https", "en0"),
                                         {.service = "Wi-Fi",
                                          .protocol = "http",
                                          .device = "en0",
                                          .enabled = "yes",
                                          .server = "proxy.corp.example",
                                          .port = "3129"}}));
    FakeTools enabled{replies};
    EXPECT_EQ(ProxyGetCurrentlyEnabled(enabled.Runner()),
              std::vector<ProxySetting>{SettingOf(kOn, "Wi-Fi", "https", "en0")});
}

// The probe reads what the run would export through DiscoverProxies: the same runs, in the same
// order, and the same variables, with each step's finding kept.
TEST(DiscoverProxiesTest, KeepsEachStepOfTheRunsOwnDiscovery) {
    Replies replies = With(TypicalMac(), {{Ifconfig("en0"), Printed("ifconfig/en0-active.txt")}});
    FakeTools discovered{replies};
    FakeTools exported{replies};
    const ProxyDiscovery found = DiscoverProxies(discovered.Runner());
    EXPECT_EQ(found.variables, ProxyGetEnvironmentVariables(exported.Runner()));
    EXPECT_EQ(discovered.runs, exported.runs);
    EXPECT_EQ(found.activeDevice, "en0");
    EXPECT_EQ(found.available, TypicalSettings());
    EXPECT_EQ(found.current,
              (std::vector<ProxySetting>{SettingOf(kOn, kWifi, "https", "en0"),
                                         SettingOf(kOff, kWifi, "http", "en0")}));
    EXPECT_EQ(found.variables, (TextMap{{"https_proxy", "proxy.corp.example:3128"}}));
}

}  // namespace
}  // namespace kestrun::netproxy
