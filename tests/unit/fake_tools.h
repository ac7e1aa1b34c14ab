#pragma once

// A fake tool runner, answering from captured tool outputs (tests/unit/fixtures/), and the
// typical Mac proxy discovery's cases are mostly set up as.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "netproxy/netproxy.h"

namespace kestrun::netproxy {

using Argv = std::vector<std::string>;
/// What each run answers, by its arguments.
using Replies = std::map<Argv, ToolRun>;

/// A captured tool output: the file `path` under tests/unit/fixtures/.
inline std::string Fixture(const std::string& path) {
    std::ifstream file(std::string(KESTRUN_TEST_FIXTURES) + "/" + path);
    EXPECT_TRUE(file) << path;
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

/// A run that printed the fixture `path` and ended as `error` says (empty: status 0).
inline ToolRun Printed(const std::string& path, std::string error = "") {
    return {Fixture(path), std::move(error)};
}

/// What RunTool gives for a tool it cannot find.
inline std::string CannotStart(const std::string& tool) {
    return "exec: \"" + tool + "\": executable file not found in $PATH";
}

inline Argv Listing() {
    return {"networksetup", "-listnetworkserviceorder"};
}
inline Argv SecureWebProxy(const std::string& service) {
    return {"networksetup", "-getsecurewebproxy", service};
}
inline Argv WebProxy(const std::string& service) {
    return {"networksetup", "-getwebproxy", service};
}
inline Argv Ifconfig(const std::string& device) {
    return {"ifconfig", device};
}

/// `replies` with each of `changes` added or replacing the reply to the same run.
inline Replies With(Replies replies, const Replies& changes) {
    for (const auto& [argv, run] : changes) replies[argv] = run;
    return replies;
}

/// `replies` without those to `runs`, whose tools then cannot start.
inline Replies Without(Replies replies, const std::vector<Argv>& runs) {
    for (const Argv& argv : runs) replies.erase(argv);
    return replies;
}

}  // namespace kestrun::netproxy

namespace kestrun {

/// A process group in test messages: "kShared" or "kOwn".
inline void PrintTo(ProcessGroup group, std::ostream* os) {
    *os << (group == ProcessGroup::kOwn ? "kOwn" : "kShared");
}

}  // namespace kestrun

namespace kestrun::netproxy {

/// The capture each tool is run with: ifconfig's "does not exist" and pkgutil's verdict can go
/// to standard error, networksetup's and scutil's output is read from standard output only,
/// and the package installer's is not read at all.
inline Capture CaptureOf(const std::string& tool) {
    if (tool == "ifconfig" || tool == "/usr/sbin/pkgutil") return Capture::kStdoutAndStderr;
    if (tool == "/usr/sbin/installer") return Capture::kNone;
    return Capture::kStdout;
}

/// Answers each run from `replies`; a run without a reply is one whose tool cannot start.
/// Keeps every run's arguments and process group, in order, and checks the capture each tool
/// is run with.
struct FakeTools {
    explicit FakeTools(Replies replies) : replies(std::move(replies)) {}

    Replies replies;
    std::vector<Argv> runs;
    std::vector<ProcessGroup> groups;  ///< runs[i] started in groups[i]

    ToolRunner Runner() {
        return [this](const Argv& argv, Capture capture, ProcessGroup group) {
            runs.push_back(argv);
            groups.push_back(group);
            EXPECT_EQ(capture, CaptureOf(argv.at(0))) << testing::PrintToString(argv);
            auto reply = replies.find(argv);
            return reply != replies.end() ? reply->second : ToolRun{"", CannotStart(argv.at(0))};
        };
    }
};

// The typical Mac: the listing of listnetworkserviceorder.txt, Wi-Fi on en0, a second USB
// adapter on en11 whose name is not its hardware port, and a disabled VPN with no device.
inline const char kWifi[] = "Wi-Fi";
inline const char kUsb[] = "USB 10/100/1000 LAN 2";
inline const char kVpn[] = "Office VPN";

/// What proxy-on.txt, proxy-off.txt and proxy-never-set.txt say.
inline const ProxySetting kOn = {.enabled = "Yes", .server = "proxy.corp.example", .port = "3128"};
inline const ProxySetting kOff = {
    .enabled = "No", .server = "old-proxy.corp.example", .port = "8080"};
inline const ProxySetting kNeverSet = {.enabled = "No", .server = "", .port = "0"};

/// The `printed` setting as read for `service` on `device`.
inline ProxySetting SettingOf(ProxySetting printed, const char* service, const char* protocol,
                              const char* device, bool disabled = false) {
    printed.service = service;
    printed.protocol = protocol;
    printed.device = device;
    printed.disabled = disabled;
    return printed;
}

/// The typical Mac's listing and queries, every one answered: Wi-Fi's https proxy on and its
/// http one switched off, the USB adapter's never set, the VPN's https one on. No ifconfig.
inline Replies TypicalMac() {
    return {{Listing(), Printed("networksetup/listnetworkserviceorder.txt")},
            {SecureWebProxy(kWifi), Printed("networksetup/proxy-on.txt")},
            {WebProxy(kWifi), Printed("networksetup/proxy-off.txt")},
            {SecureWebProxy(kUsb), Printed("networksetup/proxy-never-set.txt")},
            {WebProxy(kUsb), Printed("networksetup/proxy-never-set.txt")},
            {SecureWebProxy(kVpn), Printed("networksetup/proxy-on.txt")},
            {WebProxy(kVpn), Printed("networksetup/proxy-never-set.txt")}};
}

/// The typical Mac's settings, as ProxyGetAvailable reads them.
inline std::vector<ProxySetting> TypicalSettings() {
    return {SettingOf(kOn, kWifi, "https", "en0"),
            SettingOf(kOff, kWifi, "http", "en0"),
            SettingOf(kNeverSet, kUsb, "https", "en11"),
            SettingOf(kNeverSet, kUsb, "http", "en11"),
            SettingOf(kOn, kVpn, "https", "", true),
            SettingOf(kNeverSet, kVpn, "http", "", true)};
}

/// The runs of one ProxyGetAvailable on the typical Mac.
inline std::vector<Argv> TypicalReads() {
    return {Listing(),
            SecureWebProxy(kWifi),
            WebProxy(kWifi),
            SecureWebProxy(kUsb),
            WebProxy(kUsb),
            SecureWebProxy(kVpn),
            WebProxy(kVpn)};
}

}  // namespace kestrun::netproxy
