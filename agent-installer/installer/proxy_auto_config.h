#pragma once

// Proxy auto-configuration for the run: where the Mac's PAC script comes from (scutil), its
// fetch, its evaluator, and what each request is told, with the log lines that say so.

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "http/proxy_env.h"
#include "netproxy/netproxy.h"
#include "netproxy/pac_evaluator.h"

namespace kestrun {

/// The largest PAC script fetched, in decoded bytes; one byte more and it is not used.
inline constexpr size_t kMaxPacScriptBytes = 1024 * 1024;

/// A fetched PAC script, or why there is none.
struct [[nodiscard]] PacScript {
    std::string text;
    std::string error;  ///< the reason a log line gives ("the server answered 404 Not Found")
};

/// GETs the PAC script at `url` with the program's own client, never through a proxy: the
/// build's TLS rules, redirects and gzip as for every request, 30 s for everything, status 200
/// only, at most kMaxPacScriptBytes. A build that fetches https alone still fetches a PAC over
/// plain http from localhost or a loopback address. Errors show `url` masked (MaskUrlQuery).
PacScript FetchPacScript(const std::string& url);

/// `proxy auto-configuration <url> cannot be used (<reason>), and this Mac does not allow a
/// direct connection`, `url` masked.
std::string PacForbidsDirect(const std::string& url, const std::string& reason);

/// What the script's helpers see of the Mac that `discovery` found: the active device's addresses,
/// its first IPv4 address as myIpAddress().
netproxy::PacHostFacts PacHostFactsOf(const netproxy::ProxyDiscovery& discovery);

/// Whether the Mac's PAC can come in at all: only where the run would otherwise go direct, with
/// nothing exported by `discovery` and no proxy in `proxies`.
bool PacMayApply(const netproxy::ProxyDiscovery& discovery, const ProxyEnvironment& proxies);

/// The PAC script at `url` fetched and loaded into its own evaluator, or why it cannot be used.
struct [[nodiscard]] LoadedPac {
    std::unique_ptr<netproxy::PacEvaluator> evaluator;  ///< null when `error` is set
    size_t size = 0;                                    ///< the script's bytes, once fetched
    bool fetched = false;
    std::chrono::milliseconds loadTime{0};  ///< how long Load took, once fetched
    std::string error;
};

/// Starts the evaluator (before libcurl is first used: the fetch is the first use), fetches the
/// script (FetchPacScript) and loads it, with the facts of `discovery` for its helpers.
LoadedPac LoadPac(const netproxy::ProxyDiscovery& discovery, const std::string& url);

/// The run's PAC: an evaluator holding the loaded script, asked once per scheme, host and port.
class RunPac {
  public:
    /// Sets up the PAC of a run whose discovery found `discovery` and whose requests would use
    /// `proxies`: only when neither names a proxy is `scutil --proxy` read. Starts the evaluator
    /// (before libcurl is first used), fetches and loads the script. Logs
    /// "Proxy auto-configuration: <url>" when the PAC is used, the "not used" line (and the WPAD
    /// line) when it is not. Null when the run has no PAC to ask; fatal (PacForbidsDirect) when a
    /// PAC cannot be used and FallBackAllowed is 0.
    static std::shared_ptr<RunPac> SetUp(const netproxy::ProxyDiscovery& discovery,
                                         const ProxyEnvironment& proxies,
                                         const ToolRunner& runTool = kRunTool);

    /// What the script answers for `url` and `host` (PacFinder's contract). When the
    /// evaluator fails, the "not used" line is logged once and every later request goes
    /// direct; with FallBackAllowed 0 the request fails with PacForbidsDirect instead.
    PacLookup Find(const std::string& url, const std::string& host);

    RunPac(std::string url, bool fallBackAllowed,
           std::unique_ptr<netproxy::PacEvaluator> evaluator);

  private:
    std::string url_;
    bool fallBackAllowed_;
    std::unique_ptr<netproxy::PacEvaluator> evaluator_;
    std::map<std::string, std::string> answers_;  ///< by "scheme://host[:port]/"
    bool failed_ = false;
};

}  // namespace kestrun
