#pragma once

// The probe's look at the Mac's proxy auto-configuration: scutil's keys, the script fetched and
// loaded as the run would, and a finder for the requests' routes that records each answer.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/proxy_env.h"
#include "netproxy/netproxy.h"
#include "netproxy/pac_evaluator.h"
#include "probe/report.h"

namespace kestrun::probe {

/// The script's answers, each address once, and the one the last request asked for.
struct PacAnswers {
    std::vector<PacReport::Answer> asked;
    std::optional<size_t> last;  ///< index into `asked`
};

/// The PAC as the run would set it up, and the problems found on the way.
struct PacLook {
    PacReport report;
    std::vector<Problem> problems;
    /// Set when the run would ask the script: what each request asks through
    /// (ProxyEnvironment::pac).
    PacFinder finder;
};

/// Reads `scutil --proxy` and, where the run would use a PAC (discovery exports nothing and
/// `proxies` names no proxy), starts the evaluator, fetches the script and loads it, as
/// RunPac::SetUp does, without its log lines and without ending anything. Starts a child
/// process: call it before libcurl is first used. The finder records in `answers` (which must
/// outlive it) the answer to every address it is asked about.
PacLook LookAtPac(const netproxy::ProxyDiscovery& discovery, const ProxyEnvironment& proxies,
                  std::shared_ptr<PacAnswers> answers, const ToolRunner& runTool = kRunTool);

}  // namespace kestrun::probe
