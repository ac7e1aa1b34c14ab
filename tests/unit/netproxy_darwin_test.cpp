// The macOS readers of proxy discovery on captured networksetup and ifconfig outputs: what they
// read, which tools they run with which arguments in which order, and what they log.

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "netproxy/netproxy.h"
#include "tests/unit/case_name.h"
#include "tests/unit/fake_tools.h"
#include "tests/unit/records_print.h"

namespace kestrun::netproxy {
namespace {

/// The log lines written to standard error while `body` runs, each without its date and time
/// and with its line feed. Text before the first date and time is kept, marked, as a line.
std::vector<std::string> logLinesWhile(const std::function<void()>& body) {
    // GoogleTest allows one capture of standard error at a time, so body must not start its own,
    // and it must return normally for the capture to be closed.
    testing::internal::CaptureStderr();
    body();
    const std::string text = testing::internal::GetCapturedStderr();
    static const std::regex kPrefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    // Ten characters of date, a blank, eight of time and a blank: 10 + 1 + 8 + 1 = 20. It has to
    // change together with kPrefix, because regex_match accepts only a piece that matches as a
    // whole.
    const size_t prefixSize = 20;
    std::vector<std::string> lines;
    for (size_t i = 0; i < text.size(); ++i) {
        // A prefix counts only at the start of a line, so a date and time inside a message stays
        // part of it. A line without a prefix is added to the entry before it, which keeps a
        // tool's output of several lines in one entry with the message that quotes it.
        if ((i == 0 || text[i - 1] == '\n') &&
            std::regex_match(text.substr(i, prefixSize), kPrefix)) {
            lines.emplace_back();
            // One less than the prefix, since the loop's ++i takes the last step. The entry is
            // already there, so a prefix with nothing after it gives an empty line.
            i += prefixSize - 1;
            continue;
        }
        if (lines.empty()) lines.emplace_back("(no date and time) ");
        lines.back() += text[i];
    }
    return lines;
}

TEST(ProxyGetNetworkInterfacesTest, ReadsTheListingIntoServiceRecords) {
    FakeTools tools{TypicalMac()};
    // Records keep the order of the listing. A disabled service and one without a device are kept
    // too, the latter with an empty device name.
    EXPECT_EQ(ProxyGetNetworkInterfaces(tools.Runner()),
              (std::vector<ServiceRecord>{
                  {.service = kWifi, .hardwarePort = "Wi-Fi", .device = "en0"},
                  {.service = kUsb, .hardwarePort = "USB 10/100/1000 LAN", .device = "en11"},
                  {.service = kVpn, .hardwarePort = "L2TP", .device = "", .disabled = true}}));
    // The listing alone is run: reading the records asks for no proxy settings.
    EXPECT_EQ(tools.runs, std::vector<Argv>{Listing()});
}

// ---- ProxyGetAvailable: the listing, then two queries per service ---------------------------

struct AvailableCase : NamedCase {
    // A call without an entry here is one whose tool cannot start; Without() removes entries for
    // that purpose.
    Replies replies;
    std::vector<ProxySetting> settings;
    // Calls that fail or cannot start are recorded as well, so they belong in this list.
    std::vector<Argv> runs;
};

class ProxyGetAvailableTest : public testing::TestWithParam<AvailableCase> {};

// Settings and runs are compared as ordered lists: services as listed, and for each the https
// query before the http one.
TEST_P(ProxyGetAvailableTest, QueriesEachServiceByName) {
    const AvailableCase& c = GetParam();
    FakeTools tools{c.replies};
    EXPECT_EQ(ProxyGetAvailable(tools.Runner()), c.settings);
    EXPECT_EQ(tools.runs, c.runs);
}

const char kWifiListing[] = "networksetup/listnetworkserviceorder-wifi.txt";

// The error of a run decides, not its text: output that comes with an exit status is dropped,
// while a run that succeeds and prints nothing still gives a setting with empty values. One failed
// query does not stop the others. In the case of failing queries, three services make six queries;
// one fails and two cannot start, so three settings are left although all six were run. A failed
// listing is different: there are no names to query, so it is the only run.
INSTANTIATE_TEST_SUITE_P(
    Readers, ProxyGetAvailableTest,
    testing::Values(
        // the USB adapter is queried under its name, not its hardware port
        AvailableCase{"every service by its name, https first, a disabled one too",
                      TypicalMac(),
                      TypicalSettings(),
                      TypicalReads()},
        AvailableCase{"a listing that fails gives nothing, whatever it printed",
                      With(TypicalMac(), {{Listing(),
                                           Printed("networksetup/listnetworkserviceorder.txt",
                                                   "exit status 1")}}),
                      {},
                      {Listing()}},
        AvailableCase{"a listing tool that cannot start gives nothing",
                      Without(TypicalMac(), {Listing()}),
                      {},
                      {Listing()}},
        AvailableCase{
            "a listing without a Hardware Port line gives nothing",
            With(TypicalMac(),
                 {{Listing(),
                   {"An asterisk (*) denotes that a network service is disabled.\n", ""}}}),
            {},
            {Listing()}},
        // networksetup prints its complaint on standard output and exits 4
        AvailableCase{"a failing query or one that cannot start gives no setting",
                      Without(With(TypicalMac(),
                                   {{SecureWebProxy(kWifi),
                                     Printed("networksetup/not-a-service.txt", "exit status 4")}}),
                              {SecureWebProxy(kUsb), WebProxy(kUsb)}),
                      {SettingOf(kOff, kWifi, "http", "en0"),
                       SettingOf(kOn, kVpn, "https", "", true),
                       SettingOf(kNeverSet, kVpn, "http", "", true)},
                      TypicalReads()},
        AvailableCase{"a query that prints nothing still gives a setting",
                      {{Listing(), Printed(kWifiListing)},
                       {SecureWebProxy(kWifi), {"", ""}},
                       {WebProxy(kWifi), Printed("networksetup/proxy-on.txt")}},
                      {SettingOf({}, kWifi, "https", "en0"), SettingOf(kOn, kWifi, "http", "en0")},
                      {Listing(), SecureWebProxy(kWifi), WebProxy(kWifi)}},
        AvailableCase{
            "without a name line the hardware port is queried",
            {{Listing(), {"(Hardware Port: USB 10/100/1000 LAN, Device: en11)\n", ""}},
             {SecureWebProxy("USB 10/100/1000 LAN"), Printed("networksetup/proxy-on.txt")},
             {WebProxy("USB 10/100/1000 LAN"), Printed("networksetup/proxy-off.txt")}},
            {SettingOf(kOn, "USB 10/100/1000 LAN", "https", "en11"),
             SettingOf(kOff, "USB 10/100/1000 LAN", "http", "en11")},
            {Listing(), SecureWebProxy("USB 10/100/1000 LAN"), WebProxy("USB 10/100/1000 LAN")}}),
    CaseName());

// ---- ProxyGetCurrentNetworkInterface: ifconfig on each setting's device ---------------------

/// The Mac of listnetworkserviceorder-one-device.txt: the disabled "Old Wi-Fi", "Wi-Fi" and
/// "Wi-Fi 2" all on en0, then the Thunderbolt Bridge on bridge0; every proxy on.
Replies oneDeviceMac() {
    Replies replies = {{Listing(), Printed("networksetup/listnetworkserviceorder-one-device.txt")}};
    // The names must match the listing to the letter, since replies are found by the full argument
    // list; a query under another name could not start and would give no setting.
    for (const char* service : {"Old Wi-Fi", "Wi-Fi", "Wi-Fi 2", "Thunderbolt Bridge"}) {
        replies[SecureWebProxy(service)] = Printed("networksetup/proxy-on.txt");
        replies[WebProxy(service)] = Printed("networksetup/proxy-on.txt");
    }
    return replies;
}

// The start of the log line; the run's error, a colon with a blank and the tool's output follow.
// With no output the line therefore ends in ": " and the line feed.
const char kNotConnected[] = "error checking if network is connected: ";

struct ActiveCase : NamedCase {
    Replies replies;
    // Empty when no enabled service has an active device.
    const char* device;               // the answer
    // One entry per run, so a device tested twice is listed twice.
    std::vector<std::string> tested;  // ifconfig's arguments, in order
    std::vector<std::string> logged;  // log lines, without date and time
};

class ProxyGetCurrentNetworkInterfaceTest : public testing::TestWithParam<ActiveCase> {};

TEST_P(ProxyGetCurrentNetworkInterfaceTest, TestsDevicesInOrder) {
    const ActiveCase& c = GetParam();
    FakeTools tools{c.replies};
    std::string device;
    // The lookup has to run inside the capture, and before the checks below, which read the device
    // and the runs it leaves behind.
    EXPECT_EQ(
        logLinesWhile([&] { device = ProxyGetCurrentNetworkInterface(tools.Runner()).device; }),
        c.logged);
    EXPECT_EQ(device, c.device);
    // The settings are all read before the first device is tested.
    std::vector<std::string> tested;
    // Splits the runs by tool while keeping their order. Once one ifconfig has been seen, a
    // networksetup run fails the case, so reading and testing cannot be mixed unnoticed.
    for (const Argv& run : tools.runs) {
        if (run.at(0) == "ifconfig") {
            tested.push_back(run.at(1));
        } else {
            EXPECT_TRUE(tested.empty()) << "after ifconfig: " << testing::PrintToString(run);
        }
    }
    EXPECT_EQ(tested, c.tested);
}

// Tests go by setting, not by device, and stop at the first active device of an enabled service.
// An inactive en0 is thus tested twice, for https and http, before en11, and with nothing active
// three services give six tests. Where services share an active en0, the two settings of the
// disabled "Old Wi-Fi" are tested and passed over, and the third test, for "Wi-Fi", gives the
// answer. In the last case both enabled services on en0 have no settings, so only the disabled
// one's two tests and the two on bridge0 remain, and the answer is empty.
INSTANTIATE_TEST_SUITE_P(
    Readers, ProxyGetCurrentNetworkInterfaceTest,
    testing::Values(
        ActiveCase{"the first setting's active device, tested once",
                   With(TypicalMac(), {{Ifconfig("en0"), Printed("ifconfig/en0-active.txt")}}),
                   "en0",
                   {"en0"},
                   {}},
        ActiveCase{"an inactive device is tested once per setting, then the next",
                   With(TypicalMac(), {{Ifconfig("en0"), Printed("ifconfig/en0-inactive.txt")},
                                       {Ifconfig("en11"), Printed("ifconfig/en11-active.txt")}}),
                   "en11",
                   {"en0", "en0", "en11"},
                   {}},
        // ifconfig "" tests the VPN's empty device; a device that does not exist is not logged
        ActiveCase{
            "none active: every setting's device tested, the empty one too",
            With(TypicalMac(),
                 {{Ifconfig("en0"), Printed("ifconfig/en0-inactive.txt")},
                  {Ifconfig("en11"), Printed("ifconfig/en11-does-not-exist.txt", "exit status 1")},
                  {Ifconfig(""),
                   Printed("ifconfig/empty-name-does-not-exist.txt", "exit status 1")}}),
            "",
            {"en0", "en0", "en11", "en11", "", ""},
            {}},
        ActiveCase{
            "does not exist anywhere in the output, with any status: not logged",
            With(TypicalMac(),
                 {{Ifconfig("en0"), {"ifconfig: en0 does not exist anymore\n", "exit status 2"}},
                  {Ifconfig("en11"), Printed("ifconfig/en11-active.txt")}}),
            "en11",
            {"en0", "en0", "en11"},
            {}},
        ActiveCase{"any other failure: logged at each test, the error then the output",
                   With(TypicalMac(), {{Ifconfig("en0"),
                                        Printed("ifconfig/en0-media-error.txt", "exit status 1")},
                                       {Ifconfig("en11"), Printed("ifconfig/en11-active.txt")}}),
                   "en11",
                   {"en0", "en0", "en11"},
                   std::vector<std::string>(2, kNotConnected + std::string("exit status 1: ") +
                                                   Fixture("ifconfig/en0-media-error.txt"))},
        ActiveCase{"ifconfig that cannot start: logged with no output",
                   TypicalMac(),
                   "",
                   {"en0", "en0", "en11", "en11", "", ""},
                   std::vector<std::string>(6, kNotConnected + CannotStart("ifconfig") + ": \n")},
        ActiveCase{
            "a service whose queries both fail: its device is never tested",
            Without(With(TypicalMac(), {{Ifconfig("en0"), Printed("ifconfig/en0-active.txt")},
                                        {Ifconfig("en11"), Printed("ifconfig/en11-active.txt")}}),
                    {SecureWebProxy(kWifi), WebProxy(kWifi)}),
            "en11",
            {"en11"},
            {}},
        ActiveCase{"services sharing the active device: a disabled one is tested but not taken",
                   With(oneDeviceMac(), {{Ifconfig("en0"), Printed("ifconfig/en0-active.txt")}}),
                   "en0",
                   {"en0", "en0", "en0"},
                   {}},
        ActiveCase{"only a disabled service on the active device: none",
                   Without(With(oneDeviceMac(),
                                {{Ifconfig("en0"), Printed("ifconfig/en0-active.txt")},
                                 {Ifconfig("bridge0"), Printed("ifconfig/bridge0-inactive.txt")}}),
                           {SecureWebProxy("Wi-Fi"),
                            WebProxy("Wi-Fi"),
                            SecureWebProxy("Wi-Fi 2"),
                            WebProxy("Wi-Fi 2")}),
                   "",
                   {"en0", "en0", "bridge0", "bridge0"},
                   {}}),
    CaseName());

}  // namespace
}  // namespace kestrun::netproxy
