// The probe's look at the Mac: the same readers, rules and query as a run, with nothing
// written, exported, downloaded or installed.

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "agent-installer/args.h"
#include "agent-installer/config_file.h"
#include "agent-installer/installer/build_settings.h"
#include "agent-installer/installer/installer.h"
#include "agent-installer/version_stamp.h"
#include "common/file_util.h"
#include "common/safe_file.h"
#include "http/curl_transport.h"
#include "http/proxy_rule.h"
#include "netproxy/netproxy.h"
#include "netproxy/parse.h"
#include "probe/config_check.h"
#include "probe/explain.h"
#include "probe/mask.h"
#include "probe/pac_check.h"
#include "probe/report.h"
#include "probe/wrapper_status.h"

namespace kestrun::probe {
namespace {

/// The proxy variables the run's requests read, in the order their rules consult them.
constexpr const char* kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                           "http_proxy",  "NO_PROXY",    "no_proxy"};

BuildFacts buildFacts() {
    BuildFacts build;
    build.version = KESTRUN_VERSION;
    build.commit = BuildCommit();
    build.what = WhatText();
    build.architecture = CompiledArchitecture();
    build.httpsViaHttpProxy = kHttpsViaHttpProxy;
    build.teamId = kRequiredTeamId;
    build.httpsOnly = kRequestSchemes == SchemePolicy::kHttpsOnly;
    build.maxPackageBytes = kMaxPackageBytes;
    return build;
}

/// The walk the run makes to `below` (under /Library), checked without creating anything.
/// `writesFiles`: the run then creates a file in it.
DirectoryFacts checkDirectory(const char* below, bool writesFiles) {
    DirectoryFacts facts;
    facts.path = std::string(kLibraryFolder) + "/" + below;
    DirectoryCheck check = CheckDirectoryBelow(kLibraryFolder, below, TrustForThisProcess());
    if (!check.error.empty()) {
        facts.state = "refused";
        facts.problem = std::move(check.error);
    } else if (!check.missing.empty()) {
        facts.state = "to be created from " + check.missing;
    } else {
        facts.state = "exists";
        if (writesFiles && !check.notWritable.empty()) {
            facts.problem = "cannot create files in " + facts.path + ": " + check.notWritable;
        }
    }
    return facts;
}

TlsReport tlsReport() {
    const LibcurlFacts& libcurl = SharedCurlTransport().libcurl();
    TlsReport tls;
    tls.libcurl = libcurl.version;
    tls.sslVersion = libcurl.sslVersion;
    tls.backend = BackendName(libcurl);
    tls.secureTransport = SecureTransportSelection(libcurl, kSelectsSecureTransport);
    tls.trust = TrustSource(libcurl);
    tls.http2 = libcurl.http2;
    tls.httpsProxyError = HttpsProxyUnsupported(libcurl);
    return tls;
}

/// Where the run's client would send its first request for `url`.
RouteReport routeOf(const ProxyEnvironment& proxies, const std::string& url) {
    RouteReport route;
    route.url = url;
    ProxyChoice choice = InstallationClient(proxies).Route(url);
    if (!choice.error.empty()) {
        route.error = std::move(choice.error);
    } else {
        route.via = choice.proxy ? ProxyDisplay(*choice.proxy) : "direct";
    }
    return route;
}

/// The variables the MDM wrapper sets in kestrun's environment for its proxy and no_proxy
/// settings (upper case, so that they win over what discovery exports).
TextMap wrapperVariables(const Request& request) {
    TextMap variables;
    if (!request.proxy.empty()) {
        variables["HTTPS_PROXY"] = request.proxy;
        variables["HTTP_PROXY"] = request.proxy;
    }
    if (!request.noProxy.empty()) variables["NO_PROXY"] = request.noProxy;
    return variables;
}

TextMap masked(const TextMap& variables) {
    TextMap out;
    for (const auto& [name, value] : variables) out[name] = netproxy::MaskPassword(value);
    return out;
}

/// Why `path` is not handed to pkgutil: anything but a regular file at it (a FIFO or
/// a device could keep pkgutil waiting). Looked at without following a link or opening it.
std::string packageFileError(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return PathError("stat", path, errno);
    if (S_ISLNK(info.st_mode)) return "open " + path + ": is a symbolic link";
    if (!S_ISREG(info.st_mode)) return "open " + path + ": not a regular file";
    return {};
}

/// Every address the report shows, in any of its texts, as MaskAddress shows it: the version
/// service's with the realm and the organisation, the package's with its query's keys only.
void maskAddresses(Report& report) {
    std::vector<AddressShown> known;
    auto add = [&known](const std::string& address, const std::vector<std::string_view>& keys) {
        if (!address.empty()) known.push_back({address, MaskAddress(address, keys)});
    };
    if (report.proxy.versionService) add(report.proxy.versionService->url, kShownQueryKeys);
    if (report.query) {
        add(report.query->url, kShownQueryKeys);
        add(report.query->packageUrl, {});
    }
    auto mask = [&known](std::string& text) { text = MaskAddressesIn(text, known); };
    for (std::optional<RouteReport>* route :
         {&report.proxy.versionService, &report.proxy.package}) {
        if (!*route) continue;
        mask((*route)->url);
        mask((*route)->via);
        mask((*route)->error);
    }
    if (report.query) {
        mask(report.query->url);
        mask(report.query->statusText);
        mask(report.query->packageUrl);
        mask(report.query->error);
    }
    if (report.package) mask(report.package->error);
    for (auto& [key, value] : report.wrapper.result) mask(value);
    mask(report.wrapper.error);
    for (Problem& found : report.problems) mask(found.message);
}

/// What the sections of one look share while they fill the report.
struct Look {
    explicit Look(const Request& asked) : request(asked) {}

    const Request& request;
    Report report;
    std::string argsError;  ///< what the run's argument check ends with, or empty
    netproxy::ProxyDiscovery discovery;
    ProxyEnvironment proxies;  ///< what the run's requests read after the export
    std::shared_ptr<PacAnswers> pacAnswers = std::make_shared<PacAnswers>();

    void problem(const char* stage, std::string message) {
        report.problems.push_back({stage, std::move(message)});
    }
};

/// The run checks its arguments before anything else; without any, only a query needs them.
void lookAtArguments(Look& look) {
    if (look.request.argsGiven || look.request.query) {
        look.argsError = ValidateArgsMap(look.request.args);
    }
    if (!look.argsError.empty()) look.problem(kStageArguments, look.argsError);
}

/// A manual proxy the Mac has on elsewhere, where the run has none of its own.
void lookForUnusedProxies(Look& look) {
    std::vector<std::string> covered;
    for (const netproxy::NetworkProtocol& protocol : netproxy::kNetworkProtocols) {
        if (look.discovery.variables.contains(protocol.Protocol + "_proxy") ||
            !look.request.proxy.empty()) {
            covered.push_back(protocol.Protocol);
        }
    }
    const ProxyReport& proxy = look.report.proxy;
    for (std::string& unused : UnusedManualProxies(look.discovery.available, proxy.chosenService,
                                                   proxy.reason, covered)) {
        look.problem(kStageProxy, std::move(unused));
    }
}

/// Proxy discovery as the run does it, without exporting what it finds, and the proxy
/// environment the run's requests would read once it was exported.
void lookAtDiscovery(Look& look) {
    ProxyReport& proxy = look.report.proxy;
    for (const char* name : kProxyVariables) {
        if (const char* value = std::getenv(name); value != nullptr) {
            proxy.environment[name] = netproxy::MaskPassword(value);
        }
    }
    look.discovery = netproxy::DiscoverProxies();
    const netproxy::ProxyDiscovery& discovery = look.discovery;
    proxy.services = discovery.services;
    proxy.activeDevice = discovery.activeDevice;
    if (!discovery.current.empty()) proxy.chosenService = discovery.current.front().service;
    proxy.reason = ChoiceReason(discovery.activeDevice, discovery.current);
    proxy.exported = masked(discovery.variables);
    const TextMap wrapperSets = wrapperVariables(look.request);
    proxy.wrapperSets = masked(wrapperSets);
    if (discovery.activeDevice.empty()) {
        look.problem(kStageProxy,
                     "no active network device: ifconfig reports none of the enabled services' "
                     "devices active, so only a service without a device can give proxies");
    }
    lookForUnusedProxies(look);
    // The wrapper's variables replace what the environment holds under their names.
    look.proxies = ProxyEnvironmentAfterExport(discovery, [&wrapperSets](const char* name) {
        auto found = wrapperSets.find(name);
        return found != wrapperSets.end() ? found->second.c_str() : std::getenv(name);
    });
    for (const auto& [label, value] : {std::pair{"HTTPS proxy", &look.proxies.httpsProxy},
                                       std::pair{"HTTP proxy", &look.proxies.httpProxy}}) {
        if (std::string unreadable = UnreadableProxy(label, *value); !unreadable.empty()) {
            look.problem(kStageProxy, std::move(unreadable));
        }
    }
}

/// The Mac's PAC, where the run would ask it: its evaluator starts before libcurl's first
/// use, as in the run.
void lookAtPac(Look& look) {
    PacLook pac = LookAtPac(look.discovery, look.proxies, look.pacAnswers);
    look.report.pac = std::move(pac.report);
    for (Problem& found : pac.problems) look.report.problems.push_back(std::move(found));
    look.proxies.pac = std::move(pac.finder);
}

/// The route of `url`, and the script's answer that decided it.
RouteReport routeWithPac(Look& look, const std::string& url,
                         std::optional<PacReport::Answer>& answer) {
    PacAnswers& answers = *look.pacAnswers;
    answers.last.reset();
    RouteReport route = routeOf(look.proxies, url);
    if (answers.last) answer = answers.asked[*answers.last];
    return route;
}

/// The run's two directory walks and its configuration file.
void lookAtDirectories(Look& look) {
    SystemReport& system = look.report.system;
    system.logs = checkDirectory(kLogsFolder, false);
    if (!system.logs.problem.empty()) look.problem(kStageLogs, system.logs.problem);
    system.config = checkDirectory(kConfigFolder, true);
    if (system.config.state == "exists") {
        ConfigFileCheck file = CheckConfigFile(kLibraryFolder, kConfigFolder, kConfigFileName);
        // The run opens the file before it creates anything beside it.
        if (!file.problem.empty()) system.config.problem = std::move(file.problem);
        system.leftovers = std::move(file.leftovers);
    }
    // A level both walks pass through is refused once, where the run stops.
    if (const std::string& refused = system.config.problem;
        !refused.empty() && refused != system.logs.problem) {
        look.problem(kStageConfig, refused);
    }
}

/// The version query's route, and with a query its answer and the package's route.
void lookAtQuery(Look& look) {
    Report& report = look.report;
    ProxyReport& proxy = report.proxy;
    const std::string realm = ValueOrEmpty(look.request.args, "realm");
    if (!realm.empty()) {
        UrlResult url = VersionServiceUrl(look.request.args, realm);
        if (url.error.empty()) {
            proxy.versionService = routeWithPac(look, url.url, report.pac.versionService);
        }
    }
    if (!look.request.query) {
        // Without the query, what its first request would meet.
        if (look.argsError.empty() && proxy.versionService &&
            !proxy.versionService->error.empty()) {
            look.problem(kStageQuery, proxy.versionService->error);
        }
        return;
    }
    QueryReport& query = report.query.emplace();
    if (!look.argsError.empty()) {
        query.error = look.argsError;  // the run ends before its query
        return;
    }
    VersionQuery asked = QueryLatestVersion(look.request.args, look.proxies);
    query.url = std::move(asked.url);
    query.statusText = std::move(asked.statusText);
    query.error = std::move(asked.error);
    if (!query.error.empty()) {
        look.problem(kStageQuery, query.error);
        return;
    }
    query.packageUrl = ValueOrEmpty(asked.reply, "agenturl");
    proxy.package = routeWithPac(look, query.packageUrl, report.pac.package);
    if (!proxy.package->error.empty()) look.problem(kStageDownload, proxy.package->error);
}

/// The signature verdict on the package given with --package.
void lookAtPackage(Look& look) {
    if (!look.request.packagePath) return;
    const std::string& given = *look.request.packagePath;
    PackageReport& package = look.report.package.emplace();
    // A path is never read as one of pkgutil's options.
    package.path = given.starts_with("-") ? "./" + given : given;
    if (std::string refused = packageFileError(package.path); !refused.empty()) {
        package.error = std::move(refused);
    } else {
        SignatureVerdict verdict = CheckPackageSignature(package.path);
        package.status = std::move(verdict.status);
        package.error = std::move(verdict.error);
    }
    if (!package.error.empty()) look.problem(kStageInstall, package.error);
}

}  // namespace

Report RunProbe(const Request& request) {
    Look look(request);
    look.report.build = buildFacts();
    look.report.system.facts = ReadSystemFacts();
    lookAtArguments(look);
    lookAtDiscovery(look);
    lookAtPac(look);
    look.report.tls = tlsReport();
    lookAtDirectories(look);
    lookAtQuery(look);
    lookAtPackage(look);
    if (!request.statusFile.empty()) look.report.wrapper = ReadWrapperStatus(request.statusFile);
    maskAddresses(look.report);
    return std::move(look.report);
}

int ExitStatus(const Report& report) {
    return report.problems.empty() ? 0 : 1;
}

}  // namespace kestrun::probe
