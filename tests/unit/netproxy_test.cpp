// The export of proxy discovery: the address a proxy record is exported as.

#include "netproxy/netproxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/proxy_env.h"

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

}  // namespace
}  // namespace kestrun::netproxy
