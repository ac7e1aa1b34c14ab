#pragma once

// Proxy auto-configuration scripts, evaluated in a child process that runs without root's rights
// and within limits: the child is forked before the run first uses libcurl, is handed the script
// over a pipe, and answers each FindProxyForURL request over it. The script is outside input.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "netproxy/pac_helpers.h"

namespace kestrun::netproxy {

/// What the script's helper functions see of the Mac.
struct PacHostFacts {
    /// myIpAddress(): the active device's IPv4 address as ifconfig reported it; empty when none
    /// is known (then the first non-loopback address the child can find, else 127.0.0.1).
    std::string myIpAddress{};
    /// myIpAddressEx(): every address of the active device, IPv4 and IPv6.
    std::vector<std::string> myAddresses{};
};

/// One answer of the script, or why there is none.
struct [[nodiscard]] PacAnswer {
    std::string answer;  ///< what FindProxyForURL(Ex) returned, as text
    /// Non-empty: no answer. A script error with its line, the time limit ("no answer within
    /// 10 s"), the child gone. After a time limit the child is ended and every later call fails.
    std::string error;
};

/// What may be changed from the defaults (the unit tests pin the clock and the name lookups).
struct PacEvaluatorOptions {
    /// The most each Load and Find may take; past it the child is killed.
    std::chrono::milliseconds answerLimit = std::chrono::seconds(10);
    /// Where alert() texts go; by default the log: "Proxy auto-configuration alert: <text>",
    /// control bytes escaped.
    std::function<void(std::string_view text)> alert{};
    /// The moment the time helpers see, read in this process at each Find; by default the
    /// system clock and the local time zone.
    std::function<pac::PacClock()> clock{};
    /// Name lookups, made in the child; by default getaddrinfo.
    std::function<std::vector<std::string>(const std::string& host)> resolve{};
    /// The most bytes the script's heap may hold; past it an allocation fails in the script.
    std::size_t heapLimit = std::size_t{64} << 20;
};

/// A PAC script in its own unprivileged child process. Not thread-safe.
class PacEvaluator {
  public:
    /// Forks the child (before libcurl's first use: on macOS the child then uses nothing but the
    /// script engine, the C library's plain functions and its pipes). As root the child switches
    /// to the user nobody. Null, with `error` set, when the child cannot be started.
    static std::unique_ptr<PacEvaluator> Start(const PacHostFacts& facts, std::string& error,
                                               PacEvaluatorOptions options = {});

    /// Hands `script` to the child, which compiles it and runs its top level. "" when it defines
    /// FindProxyForURL or FindProxyForURLEx; otherwise why it cannot be used.
    [[nodiscard]] std::string Load(std::string_view script);

    /// FindProxyForURLEx when the script defines it, else FindProxyForURL, called with `url`
    /// ("scheme://host[:port]/": no path, no query) and `host` (lower case). At most 10 s.
    PacAnswer Find(const std::string& url, const std::string& host);

    /// The most each Load and Find may take: the options' `answerLimit`.
    std::chrono::milliseconds answerLimit() const;

    /// The child's process id while it runs, else -1 (for tests that look at the child).
    pid_t processId() const;

    /// Ends the child and waits for it.
    ~PacEvaluator();
    PacEvaluator(const PacEvaluator&) = delete;
    PacEvaluator& operator=(const PacEvaluator&) = delete;

  private:
    PacEvaluator() = default;
    struct Child;
    std::unique_ptr<Child> child_;
};

}  // namespace kestrun::netproxy
