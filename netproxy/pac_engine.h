#pragma once

// A proxy auto-configuration script in a Duktape heap of its own, in this process, with the
// standard helper functions. PacEvaluator runs one in its child; the unit tests run it directly,
// with the clock, the name lookups and alert() injected.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "netproxy/pac_evaluator.h"
#include "netproxy/pac_helpers.h"

namespace kestrun::netproxy {

/// Every address `host` resolves to, as text, in the resolver's order (empty when none).
using PacResolver = std::function<std::vector<std::string>(const std::string& host)>;

/// The name lookups of the system: getaddrinfo, IPv4 and IPv6, duplicates dropped.
std::vector<std::string> ResolveWithGetaddrinfo(const std::string& host);

/// What an engine is given. `resolve` and `alert` must be set; `fatal` must not return.
struct PacEngineSetup {
    PacHostFacts facts{};
    PacResolver resolve{};
    std::function<void(std::string_view text)> alert{};
    /// Called when the engine cannot go on (an error outside any protected call); the
    /// default writes the message to standard error and aborts.
    void (*fatal)(const char* message) = nullptr;
    /// The most bytes the script's heap may hold; an allocation past it fails, which the
    /// script sees as a RangeError.
    std::size_t heapLimit = std::size_t{64} << 20;
};

/// The longest answer or error text handed on; a longer one is cut (an error) or refused.
inline constexpr std::size_t kPacMaxAnswerBytes = 65536;

class PacEngine {
  public:
    explicit PacEngine(PacEngineSetup setup);
    ~PacEngine();
    PacEngine(const PacEngine&) = delete;
    PacEngine& operator=(const PacEngine&) = delete;

    /// Non-empty when the heap could not be made; every call then fails with it.
    const std::string& startError() const { return startError_; }

    /// Compiles `script` and runs its top level. "" when it then defines FindProxyForURL or
    /// FindProxyForURLEx; otherwise why not ("SyntaxError: parse error (line 3)", …).
    std::string Load(std::string_view script);

    /// FindProxyForURLEx(url, host) when the script defines it, else FindProxyForURL; the time
    /// helpers see `clock`.
    PacAnswer Find(std::string_view url, std::string_view host, const pac::PacClock& clock);

    /// The bytes the heap holds now (for the tests of the cap).
    std::size_t heapBytes() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
    std::string startError_;
};

}  // namespace kestrun::netproxy
