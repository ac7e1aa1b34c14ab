#pragma once

// The agent installation's stages: the version query (installer.cpp), the package download and
// its installation (installer_darwin.cpp).

#include <cstdint>
#include <string>

#include "common/process.h"
#include "common/text_map.h"
#include "http/http_client.h"
#include "http/proxy_env.h"
#include "http/url.h"
#include "netproxy/netproxy.h"

namespace kestrun {

/// The version service's address for `realm` with every argument as query parameter, or the
/// error when the formatted address is not a valid URL.
UrlResult VersionServiceUrl(const TextMap& argsMap, const std::string& realm);

/// VersionServiceUrl's address; fatal on its error. The address getAgentLatestVersion asks.
std::string getAgentVersionURL(const TextMap& argsMap, const std::string& realm);

/// What the version query came to.
struct [[nodiscard]] VersionQuery {
    std::string url;         ///< the address asked; empty when it could not be built
    std::string statusText;  ///< the final response's status text, when one arrived
    TextMap reply;           ///< the decoded reply, when `error` is empty
    std::string error;       ///< what the run ends with, or empty
};

/// The client the version query and the download use: the build's scheme policy, `proxies`
/// and `limits`.
HttpClient InstallationClient(const ProxyEnvironment& proxies, HttpLimits limits = {});

/// The proxy environment the installation's requests read once `discovery`'s variables are
/// exported: each of them laid over what `environment` holds, as setenv lays it, then read by
/// ReadProxyEnvironment. The probe reads it without exporting anything.
ProxyEnvironment ProxyEnvironmentAfterExport(const netproxy::ProxyDiscovery& discovery,
                                             const netproxy::EnvironmentLookup& environment);

/// Asks the version service at `url` for the latest package (60 s for everything, through the
/// proxies of `proxies`) and decodes its reply. Fails on a failed request, a status other than
/// 200 ("Unable to get last agent version: <status text>") or a reply that does not decode.
VersionQuery QueryVersionService(const std::string& url, const ProxyEnvironment& proxies);

/// Asks the realm's version service for the latest package (60 s for everything, through the
/// proxies of `proxies`) and decodes its reply. Fails on an address that cannot be built, a
/// failed request, a status other than 200 ("Unable to get last agent version: <status
/// text>"), a reply over 1 MiB or one that does not decode.
VersionQuery QueryLatestVersion(const TextMap& argsMap, const ProxyEnvironment& proxies);

/// QueryVersionService's reply for getAgentVersionURL's address; fatal on either's error.
TextMap getAgentLatestVersion(const TextMap& argsMap, const ProxyEnvironment& proxies);

/// Form-encodes `params` as a query: sorted by name (byte order), "name=value" joined by
/// "&"; letters, digits and "-_.~" kept, a blank as "+", every other byte as "%XX".
std::string EncodeQuery(const TextMap& params);

/// Downloads the package at `agentUrl` (the version reply's "agenturl") into a new private
/// file (/tmp/tarvex.XXXXXX/Tarvex.pkg) and returns that file's path; the body is read only
/// when the status text is exactly "200 OK". Fatal on any failure, after an "Error while ..."
/// line; the file stays on disk.
std::string DownloadInstaller(const std::string& agentUrl, const ProxyEnvironment& proxies);

/// "<n> bytes", followed by the number in the largest binary unit that divides it, if any:
/// "4294967296 bytes (4 GiB)".
std::string DescribeBytes(std::uint64_t bytes);

/// Why a download stopped: the package grew past `limit` decoded bytes (the build's
/// KESTRUN_MAX_PACKAGE_BYTES), named in bytes and, where it is a whole number of them, in the
/// largest binary unit.
std::string PackageTooLarge(std::uint64_t limit);

/// The verdict of the build's signature rule on a package.
struct [[nodiscard]] SignatureVerdict {
    std::string status;  ///< pkgutil's "Status: ..." text, or empty when it printed none
    /// "package <path> failed the signature check: <reason>", or empty when it is accepted
    std::string error;
};

/// Checks `packagePath`'s signature with `/usr/sbin/pkgutil --check-signature` (in kestrun's
/// process group, through `runTool`) under the build's rule.
SignatureVerdict CheckPackageSignature(const std::string& packagePath,
                                       const ToolRunner& runTool = kRunTool);

/// Checks the downloaded package's signature and installs it with /usr/sbin/installer, through
/// `runTool`. The installer runs in a process group of its own: a signal to ours (launchd ending
/// the job, a terminal's Ctrl-C) ends kestrun and leaves the installation to finish. Fatal when
/// the signature is not trusted (the installer is then never started) or the installer fails
/// (its ToolRun error: "exit status N", "signal: <name>", "exec: ...").
void InstallAgent(const std::string& packagePath, const ToolRunner& runTool = kRunTool);

}  // namespace kestrun
