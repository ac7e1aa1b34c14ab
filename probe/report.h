#pragma once

// The probe's report: what kestrun would find and do on this Mac, stage by stage, as values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/text_map.h"
#include "netproxy/records.h"
#include "probe/system_facts.h"

namespace kestrun::probe {

/// The stages a finding can stop, in the order of a run; a problem names one of these.
inline constexpr const char* kStageArguments = "arguments";
inline constexpr const char* kStageProxy = "proxy discovery";
inline constexpr const char* kStageLogs = "log directory";
inline constexpr const char* kStageConfig = "configuration file";
inline constexpr const char* kStageQuery = "version query";
inline constexpr const char* kStageDownload = "download";
inline constexpr const char* kStageInstall = "installation";

/// A finding that would stop or slow a run, and the stage where the run meets it.
struct Problem {
    std::string stage;
    std::string message;

    bool operator==(const Problem&) const = default;
};

/// What this binary was built to do.
struct BuildFacts {
    std::string version;
    std::string commit;
    std::string what;          ///< the what(1) text
    std::string architecture;  ///< of this binary (this slice of a universal file)
    bool httpsViaHttpProxy = false;
    std::string teamId;  ///< the package signer's required Team ID; empty: any trusted signer
    bool httpsOnly = false;
    std::uint64_t maxPackageBytes = 0;
};

/// Where a directory walk of the run stands.
struct DirectoryFacts {
    std::string path;     ///< the directory the run opens
    std::string state;    ///< "exists", "to be created from <path>" or "refused"
    std::string problem;  ///< what the run would end with, or empty
};

/// The machine, and the run's directories on it.
struct SystemReport {
    SystemFacts facts;
    DirectoryFacts logs;
    DirectoryFacts config;
    /// New configuration files that runs stopped half-way through a write left in the
    /// configuration directory (their paths)
    std::vector<std::string> leftovers;
};

/// What TLS and libcurl give on this Mac.
struct TlsReport {
    std::string libcurl;     ///< libcurl's version
    std::string sslVersion;  ///< the TLS library, the one in use first
    std::string backend;     ///< "Secure Transport" or "libcurl's default (<TLS library>)"
    /// "selected", "not available in this libcurl", or "not requested (not a macOS build)"
    std::string secureTransport;
    std::string trust;  ///< where trust comes from
    bool http2 = false;
    std::string httpsProxyError;  ///< why an https:// proxy cannot work, or empty
};

/// Where the first request for an address goes.
struct RouteReport {
    std::string url;
    std::string via;    ///< "direct" or the proxy's address (password masked); empty on error
    std::string error;  ///< the error the request would end with before sending, or empty
};

/// Proxy discovery as the run does it, and its consequences for the run's requests.
struct ProxyReport {
    std::vector<netproxy::ServiceRecord> services;
    std::string activeDevice;
    std::string chosenService;  ///< empty: none
    std::string reason;         ///< why that one, or why none
    TextMap exported;           ///< what the run would export (passwords masked)
    TextMap environment;        ///< proxy variables set already (passwords masked)
    /// the variables the MDM wrapper sets for kestrun from --proxy and --no-proxy (HTTPS_PROXY,
    /// HTTP_PROXY, NO_PROXY; passwords masked); they win over the other two
    TextMap wrapperSets;
    std::optional<RouteReport> versionService;  ///< none without a realm
    std::optional<RouteReport> package;         ///< once the query gave a package address
};

/// The version query.
struct QueryReport {
    std::string url;
    std::string statusText;
    std::string packageUrl;
    std::string error;  ///< what the run would end with, or empty
};

/// The signature verdict on a package given with --package.
struct PackageReport {
    std::string path;
    std::string status;  ///< pkgutil's Status line, or empty
    std::string error;   ///< the run's refusal, or empty when accepted
};

/// The Mac's proxy auto-configuration (a PAC script), as scutil gives it, and what the run's
/// requests would get from it.
struct PacReport {
    bool scutilRead = false;      ///< scutil printed one whole dictionary
    std::string enable;           ///< ProxyAutoConfigEnable, as printed
    std::string url;              ///< ProxyAutoConfigURLString, its query masked
    std::string autoDiscovery;    ///< ProxyAutoDiscoveryEnable
    std::string fallBackAllowed;  ///< FallBackAllowed
    /// "none" (no PAC, no WPAD), "used", "not used", "WPAD only", or "not asked" (the run has a
    /// proxy of its own and never asks the PAC)
    std::string state;
    std::string reason;  ///< why it is not used or not asked, or empty
    bool fetched = false;
    std::uint64_t size = 0;        ///< the script's size in bytes, once fetched
    std::int64_t loadMillis = -1;  ///< how long the script took to load; -1: not loaded
    /// The script's answers, for the version service's address and the package's
    /// ("scheme://host[:port]/" each), with how long each took
    struct Answer {
        std::string asked;
        std::string answer;
        std::string error;
        std::int64_t millis = -1;
    };
    std::optional<Answer> versionService;
    std::optional<Answer> package;
};

/// Where the MDM wrapper writes its last run's result, unless told otherwise.
inline constexpr const char* kWrapperStatusFile = "/Library/Logs/kestrun-mdm.status";

/// The MDM wrapper's last run, from its status file.
struct WrapperReport {
    std::string path;    ///< the status file; empty: not looked at (--status-file "")
    bool found = false;  ///< the file exists
    std::string error;   ///< why it could not be read, or empty
    /// what it says: time, run, status, class, panic, what, note (each as written, masked)
    TextMap result;
};

struct Report {
    BuildFacts build;
    SystemReport system;
    TlsReport tls;
    ProxyReport proxy;
    PacReport pac;
    std::optional<QueryReport> query;      ///< none with --no-query
    std::optional<PackageReport> package;  ///< none without --package
    WrapperReport wrapper;
    std::vector<Problem> problems;  ///< in the order of the run's stages
};

/// What the probe is asked for.
struct Request {
    TextMap args;  ///< the key=value arguments, as kestrun builds its map
    bool argsGiven = false;
    bool query = true;  ///< false with --no-query
    std::optional<std::string> packagePath;
    std::string proxy;    ///< --proxy: the proxy the wrapper sets for kestrun; empty: none
    std::string noProxy;  ///< --no-proxy: the hosts the wrapper excludes; empty: none
    std::string statusFile = kWrapperStatusFile;  ///< empty: none
};

/// Looks at everything kestrun would look at, changing nothing: no file or directory is
/// created or written, no package downloaded, no installer started, no variable exported.
Report RunProbe(const Request& request);

/// The report's exit status: 0 when no problem was found, 1 otherwise.
int ExitStatus(const Report& report);

}  // namespace kestrun::probe
