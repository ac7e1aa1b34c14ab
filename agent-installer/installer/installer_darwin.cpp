// The package download, its signature check and its installation.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "agent-installer/installer/build_settings.h"
#include "agent-installer/installer/installer.h"
#include "agent-installer/installer/signature.h"
#include "common/fatal.h"
#include "common/file_util.h"
#include "common/output.h"
#include "common/process.h"
#include "common/unique_fd.h"
#include "http/http_client.h"

namespace kestrun {
namespace {

constexpr const char* kPackageDirTemplate = "/tmp/tarvex.XXXXXX";
constexpr const char* kFileName = "Tarvex.pkg";

/// The package file, open for writing, and where it is.
struct PackageFile {
    UniqueFd fd;
    std::string path;
};

/// Creates the package file in a new 0700 directory: exclusively, never through a link.
PackageFile createPackageFile() {
    char directory[32];
    std::strncpy(directory, kPackageDirTemplate, sizeof directory);
    if (::mkdtemp(directory) == nullptr) {
        std::string error = PathError("mkdtemp", kPackageDirTemplate, errno);
        Progress(std::string("Error while creating ") + kPackageDirTemplate + "/" + kFileName +
                 " - " + error);
        Fatal(error);
    }
    std::string path = std::string(directory) + "/" + kFileName;
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        std::string error = PathError("open", path, errno);
        Progress("Error while creating " + path + " - " + error);
        Fatal(error);
    }
    return {std::move(file), std::move(path)};
}

}  // namespace

std::string DescribeBytes(std::uint64_t bytes) {
    std::string text = std::to_string(bytes) + " bytes";
    // In the largest binary unit that divides it, when there is one.
    static constexpr std::pair<int, const char*> kUnits[] = {
        {40, "TiB"}, {30, "GiB"}, {20, "MiB"}, {10, "KiB"}};
    for (const auto& [shift, unit] : kUnits) {
        if (bytes % (std::uint64_t{1} << shift) == 0) {
            return text + " (" + std::to_string(bytes >> shift) + " " + unit + ")";
        }
    }
    return text;
}

std::string PackageTooLarge(std::uint64_t limit) {
    return "package larger than the limit of " + DescribeBytes(limit) +
           "; the download was stopped";
}

std::string DownloadInstaller(const std::string& agentUrl, const ProxyEnvironment& proxies) {
    PackageFile package = createPackageFile();
    UniqueFd& file = package.fd;
    const std::string& path = package.path;
    Progress("Downloading agent: " + agentUrl);

    auto fail = [&agentUrl](const std::string& error) {
        Progress("Error while downloading " + agentUrl + " - " + error);
        Fatal(error);  // unwinding closes the file; what was written stays
    };
    HttpClient client = InstallationClient(proxies);
    std::uint64_t written = 0;
    HttpOutcome outcome = client.Get(
        agentUrl,
        // The status text, not the code: "200 Ok" or a bare "200" is refused.
        [](const StatusLine& head) { return head.statusText == "200 OK"; },
        // Decoded bytes are counted, so a small gzip body cannot fill the disk either.
        [&file, &path, &written](std::string_view piece) -> std::string {
            if (piece.size() > kMaxPackageBytes - written) return PackageTooLarge(kMaxPackageBytes);
            written += piece.size();
            return WriteAll(file.get(), piece, path);
        });
    if (!outcome.error.empty()) fail(outcome.error);
    if (!outcome.bodyRead) fail(outcome.head.statusText);
    if (!outcome.bodyError.empty()) fail(outcome.bodyError);
    // Data not yet on disk can still fail here (full disk on a network volume, for one).
    if (file.close() != 0) fail(PathError("close", path, errno));
    Progress("Agent download finished");
    return std::move(package.path);
}

SignatureVerdict CheckPackageSignature(const std::string& packagePath, const ToolRunner& runTool) {
    ToolRun check = runTool({"/usr/sbin/pkgutil", "--check-signature", packagePath},
                            Capture::kStdoutAndStderr, ProcessGroup::kShared);
    SignatureVerdict verdict;
    verdict.status = SignatureStatus(check.output);
    if (std::string error = SignatureError(check, kRequiredTeamId); !error.empty()) {
        verdict.error = "package " + packagePath + " failed the signature check: " + error;
    }
    return verdict;
}

void InstallAgent(const std::string& packagePath, const ToolRunner& runTool) {
    Progress("Installing agent...");

    if (SignatureVerdict verdict = CheckPackageSignature(packagePath, runTool);
        !verdict.error.empty()) {
        Fatal(std::move(verdict.error));
    }

    // In a process group of its own: a signal for our group (launchd ending a job's group, a
    // terminal's interrupt) ends us and leaves the installation to finish, never half done.
    ToolRun install = runTool({"/usr/sbin/installer", "-pkg", packagePath, "-target", "/"},
                              Capture::kNone, ProcessGroup::kOwn);
    if (!install.ok()) Fatal(install.error);
    Progress("Agent installed");
}

}  // namespace kestrun
