// The choice of the service whose proxies are exported, on proxy-setting records as the readers
// give them: one per service and protocol, in service order.

#include "netproxy/choose.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/case_name.h"

namespace kestrun::netproxy {
namespace {

/// A proxy-setting record of `service` on `device` for `protocol`.
TextMap record(const char* service, const char* device, const char* protocol,
               const char* disabled = "No") {
    return {{"service", service},
            {"network_interface", device},
            {"protocol", protocol},
            {"service_disabled", disabled},
            {"Enabled", "Yes"},
            {"Server", std::string(service) + ".proxy.example"},
            {"Port", "3128"}};
}

TextMap withoutDevice(TextMap r) {
    r.erase("network_interface");
    return r;
}

/// A record of a second service of the same name on the same device, with its own proxy.
TextMap sameName(TextMap r) {
    r["Server"] = "second." + r["Server"];
    return r;
}

const TextMap kWifiHttps = record("Wi-Fi", "en0", "https");
const TextMap kWifiHttp = record("Wi-Fi", "en0", "http");
const TextMap kWifi2Https = record("Wi-Fi 2", "en0", "https");
const TextMap kWifi2Http = record("Wi-Fi 2", "en0", "http");
const TextMap kOldWifiHttps = record("Old Wi-Fi", "en0", "https", "Yes");
const TextMap kEthernetHttps = record("Ethernet", "en1", "https");
const TextMap kEthernetHttp = record("Ethernet", "en1", "http");
const TextMap kVpnHttps = record("Office VPN", "", "https");

struct ChooseCase : NamedCase {
    std::vector<TextMap> records;
    const char* activeDevice;
    std::vector<TextMap> chosen;
};

class ChooseServiceTest : public testing::TestWithParam<ChooseCase> {};

TEST_P(ChooseServiceTest, Chooses) {
    const ChooseCase& c = GetParam();
    EXPECT_EQ(ChooseService(c.records, c.activeDevice), c.chosen);
}

INSTANTIATE_TEST_SUITE_P(
    Records, ChooseServiceTest,
    testing::Values(
        ChooseCase{"no records", {}, "en0", {}},
        ChooseCase{"first enabled service on the active device wins with all its records",
                   {kWifiHttps, kWifiHttp, kWifi2Https, kWifi2Http},
                   "en0",
                   {kWifiHttps, kWifiHttp}},
        // the first one's missing http proxy is not taken from the second
        ChooseCase{"a later service on the device adds nothing",
                   {kWifiHttps, kWifi2Https, kWifi2Http},
                   "en0",
                   {kWifiHttps}},
        ChooseCase{"a disabled service listed first never wins, the next enabled one does",
                   {kOldWifiHttps, record("Old Wi-Fi", "en0", "http", "Yes"), kWifiHttps},
                   "en0",
                   {kWifiHttps}},
        ChooseCase{"only disabled services on the device: none",
                   {kOldWifiHttps, kEthernetHttps},
                   "en0",
                   {}},
        ChooseCase{"only exactly Yes disables",
                   {record("Wi-Fi", "en0", "https", "yes"), kWifiHttp},
                   "en0",
                   {record("Wi-Fi", "en0", "https", "yes"), kWifiHttp}},
        ChooseCase{
            "no service on the active device: none", {kWifiHttps, kEthernetHttps}, "en2", {}},
        ChooseCase{"services of other devices listed first are passed over",
                   {kEthernetHttps, kEthernetHttp, kWifiHttps, kWifiHttp},
                   "en0",
                   {kWifiHttps, kWifiHttp}},
        ChooseCase{"a disabled service on another device changes nothing",
                   {record("Ethernet", "en1", "https", "Yes"), kWifiHttps},
                   "en0",
                   {kWifiHttps}},
        // no active device: the empty device is looked for, which a VPN service has
        ChooseCase{"no active device: a service on the empty device",
                   {kWifiHttps, kVpnHttps},
                   "",
                   {kVpnHttps}},
        ChooseCase{"a record without a device is on the empty device",
                   {kWifiHttps, withoutDevice(kVpnHttps)},
                   "",
                   {withoutDevice(kVpnHttps)}},
        ChooseCase{"a record without a device is on no named device",
                   {withoutDevice(kWifiHttps), kWifiHttp},
                   "en0",
                   {kWifiHttp}},
        // without name lines each service is queried under its hardware port, which two
        // adapters of one kind share: the records of both carry the chosen name
        ChooseCase{"a later service of the same name on the device is taken too",
                   {kWifiHttps, kWifiHttp, kWifi2Https, sameName(kWifiHttps)},
                   "en0",
                   {kWifiHttps, kWifiHttp, sameName(kWifiHttps)}},
        ChooseCase{"a disabled service of the chosen name is passed over",
                   {kWifiHttps, sameName(record("Wi-Fi", "en0", "http", "Yes"))},
                   "en0",
                   {kWifiHttps}}),
    CaseName());

}  // namespace
}  // namespace kestrun::netproxy
