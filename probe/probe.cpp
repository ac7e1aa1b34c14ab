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
RouteReport routeOf(const ProxySettings& proxies, const std::string& url) {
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

}  // namespace

Report RunProbe(const Request& request) {
    Report report;
    report.build = buildFacts();
    report.system.facts = ReadSystemFacts();
    auto problem = [&report](const char* stage, std::string message) {
        report.problems.push_back({stage, std::move(message)});
    };

    // The run checks its arguments before anything else; without any, only a query needs them.
    std::string argsError;
    if (request.argsGiven || request.query) argsError = ValidateArgsMap(request.args);
    if (!argsError.empty()) problem(kStageArguments, argsError);

    // Proxy discovery, as the run does it, without exporting what it finds.
    ProxyReport& proxy = report.proxy;
    for (const char* name : kProxyVariables) {
        if (const char* value = std::getenv(name); value != nullptr) {
            proxy.environment[name] = netproxy::MaskPassword(value);
        }
    }
    // The services shown are those of the listing discovery read last (the one its settings
    // come from), handed to the listing's reader again rather than running the tool once more.
    ToolRun listing;
    const netproxy::ToolRunner keepListing = [&listing](const std::vector<std::string>& argv,
                                                        Capture capture) {
        ToolRun run = netproxy::kRunTool(argv, capture);
        if (argv.size() == 2 && argv[1] == "-listnetworkserviceorder") listing = run;
        return run;
    };
    netproxy::ProxyDiscovery discovery = netproxy::DiscoverProxies(keepListing);
    proxy.services = netproxy::ProxyGetNetworkInterfaces(
        [&listing](const std::vector<std::string>&, Capture) { return listing; });
    proxy.activeDevice = discovery.activeDevice;
    if (!discovery.current.empty()) proxy.chosenService = discovery.current.front().service;
    proxy.reason = ChoiceReason(discovery.activeDevice, discovery.current);
    proxy.exported = masked(discovery.variables);
    const TextMap wrapperSets = wrapperVariables(request);
    proxy.wrapperSets = masked(wrapperSets);
    if (discovery.activeDevice.empty()) {
        problem(kStageProxy,
                "no active network device: ifconfig reports none of the enabled services' "
                "devices active, so only a service without a device can give proxies");
    }
    // A manual proxy the Mac has on elsewhere, where the run has none of its own.
    std::vector<std::string> covered;
    for (const netproxy::NetworkProtocol& protocol : netproxy::kNetworkProtocols) {
        if (discovery.variables.contains(protocol.Protocol + "_proxy") || !request.proxy.empty()) {
            covered.push_back(protocol.Protocol);
        }
    }
    for (std::string& unused :
         UnusedManualProxies(discovery.available, proxy.chosenService, proxy.reason, covered)) {
        problem(kStageProxy, std::move(unused));
    }
    // The settings the run's requests would read once the variables were exported: the
    // wrapper's replace what the environment holds under their names, and the exported names
    // what the environment holds under them.
    ProxySettings proxies = ReadProxySettings([&](const char* name) -> const char* {
        for (const TextMap* layer :
             {&wrapperSets, static_cast<const TextMap*>(&discovery.variables)}) {
            if (auto found = layer->find(name); found != layer->end()) return found->second.c_str();
        }
        return std::getenv(name);
    });
    for (const auto& [label, value] : {std::pair{"HTTPS proxy", &proxies.httpsProxy},
                                       std::pair{"HTTP proxy", &proxies.httpProxy}}) {
        if (std::string unreadable = UnreadableProxy(label, *value); !unreadable.empty()) {
            problem(kStageProxy, std::move(unreadable));
        }
    }

    // The Mac's PAC, where the run would ask it: its evaluator starts before libcurl's first
    // use, as in the run.
    auto pacAnswers = std::make_shared<PacAnswers>();
    PacLook pac = LookAtPac(discovery, proxies, pacAnswers);
    report.pac = std::move(pac.report);
    for (Problem& found : pac.problems) report.problems.push_back(std::move(found));
    proxies.pac = std::move(pac.finder);
    // The route of `url`, and the script's answer that decided it.
    auto routeWithPac = [&](const std::string& url, std::optional<PacReport::Answer>& answer) {
        pacAnswers->last.reset();
        RouteReport route = routeOf(proxies, url);
        if (pacAnswers->last) answer = pacAnswers->asked[*pacAnswers->last];
        return route;
    };
    report.tls = tlsReport();

    report.system.logs = checkDirectory(kLogsFolder, false);
    if (!report.system.logs.problem.empty()) problem(kStageLogs, report.system.logs.problem);
    report.system.config = checkDirectory(kConfigFolder, true);
    if (report.system.config.state == "exists") {
        ConfigFileCheck file = CheckConfigFile(kLibraryFolder, kConfigFolder, kConfigFileName);
        // The run opens the file before it creates anything beside it.
        if (!file.problem.empty()) report.system.config.problem = std::move(file.problem);
        report.system.leftovers = std::move(file.leftovers);
    }
    // A level both walks pass through is refused once, where the run stops.
    if (const std::string& refused = report.system.config.problem;
        !refused.empty() && refused != report.system.logs.problem) {
        problem(kStageConfig, refused);
    }

    const std::string realm = ValueOrEmpty(request.args, "realm");
    if (!realm.empty()) {
        UrlResult url = VersionServiceUrl(request.args, realm);
        if (url.error.empty()) {
            proxy.versionService = routeWithPac(url.url, report.pac.versionService);
        }
    }

    if (request.query) {
        QueryReport& query = report.query.emplace();
        if (!argsError.empty()) {
            query.error = argsError;  // the run ends before its query
        } else {
            VersionQuery asked = QueryLatestVersion(request.args, proxies);
            query.url = std::move(asked.url);
            query.statusText = std::move(asked.statusText);
            query.error = std::move(asked.error);
            if (!query.error.empty()) {
                problem(kStageQuery, query.error);
            } else {
                query.packageUrl = ValueOrEmpty(asked.reply, "agenturl");
                proxy.package = routeWithPac(query.packageUrl, report.pac.package);
                if (!proxy.package->error.empty()) problem(kStageDownload, proxy.package->error);
            }
        }
    } else if (argsError.empty() && proxy.versionService && !proxy.versionService->error.empty()) {
        // Without the query, what its first request would meet.
        problem(kStageQuery, proxy.versionService->error);
    }

    if (request.packagePath) {
        PackageReport& package = report.package.emplace();
        // A path is never read as one of pkgutil's options.
        package.path = request.packagePath->starts_with("-") ? "./" + *request.packagePath
                                                             : *request.packagePath;
        if (std::string refused = packageFileError(package.path); !refused.empty()) {
            package.error = std::move(refused);
        } else {
            SignatureVerdict verdict = CheckPackageSignature(package.path);
            package.status = std::move(verdict.status);
            package.error = std::move(verdict.error);
        }
        if (!package.error.empty()) problem(kStageInstall, package.error);
    }
    if (!request.statusFile.empty()) report.wrapper = ReadWrapperStatus(request.statusFile);
    maskAddresses(report);
    return report;
}

int ExitStatus(const Report& report) {
    return report.problems.empty() ? 0 : 1;
}

}  // namespace kestrun::probe
