// The installation stage on fake tools: pkgutil's verdict, the installer's ends, and the order
// and process groups of the two.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent-installer/installer/build_settings.h"
#include "agent-installer/installer/installer.h"
#include "common/fatal.h"
#include "tests/unit/case_name.h"
#include "tests/unit/fake_tools.h"

namespace kestrun {
namespace {

using netproxy::Argv;
using netproxy::CannotStart;
using netproxy::FakeTools;
using netproxy::Fixture;
using netproxy::Replies;

const char kPackage[] = "/tmp/tarvex.AbC123/Tarvex.pkg";
const char kRefused[] = "package /tmp/tarvex.AbC123/Tarvex.pkg failed the signature check: ";
/// The Team ID of the signer in pkgutil/developer-id.txt.
const char kFixtureTeam[] = "ABCDE12345";

Argv checkSignature() {
    return {"/usr/sbin/pkgutil", "--check-signature", kPackage};
}
Argv install() {
    return {"/usr/sbin/installer", "-pkg", kPackage, "-target", "/"};
}

/// pkgutil's output for a package signed with a Developer ID of `team`.
std::string signedBy(const std::string& team) {
    std::string text = Fixture("pkgutil/developer-id.txt");
    const std::string fixtureTeam = std::string("(") + kFixtureTeam + ")";
    text.replace(text.find(fixtureTeam), fixtureTeam.size(), "(" + team + ")");
    return text;
}

/// A pkgutil Status line alone, as pkgutil prints it for an unsigned or untrusted package.
std::string statusOnly(const std::string& status) {
    return "Package \"Tarvex.pkg\":\n   Status: " + status + "\n";
}

/// What another team's signature comes to under this build's rule.
std::string anotherTeamsVerdict() {
    if (kRequiredTeamId.empty()) return "";
    return std::string(kRefused) +
           "signed by \"Developer ID Installer: Example Corp (QQQQQ77777)\", not by Team ID " +
           std::string(kRequiredTeamId);
}

struct InstallCase : NamedCase {
    std::optional<ToolRun> check;    // pkgutil's run; none: pkgutil cannot start
    std::optional<ToolRun> install;  // the installer's run; none: it cannot start
    std::string status;              // the verdict's Status text
    std::string fatal;               // what the run ends with; empty: it completes
    bool installs;                   // the installer is started
};

class InstallAgentTest : public testing::TestWithParam<InstallCase> {};

TEST_P(InstallAgentTest, ChecksTheSignatureThenRunsTheInstallerInItsOwnGroup) {
    if (!kRequiredTeamId.empty() && kRequiredTeamId != kFixtureTeam) {
        GTEST_SKIP() << "the accepted packages here are signed by Team ID " << kFixtureTeam;
    }
    const InstallCase& c = GetParam();
    Replies replies;
    if (c.check) replies[checkSignature()] = *c.check;
    if (c.install) replies[install()] = *c.install;
    FakeTools tools{replies};

    std::string fatal;
    testing::internal::CaptureStderr();
    try {
        InstallAgent(kPackage, tools.Runner());
    } catch (const FatalError& error) {
        fatal = error.message();
    }
    const std::string progress = testing::internal::GetCapturedStderr();

    EXPECT_EQ(fatal, c.fatal);
    EXPECT_EQ(progress,
              c.fatal.empty() ? "Installing agent...\nAgent installed\n" : "Installing agent...\n");
    // pkgutil first, in our group; the installer only after an accepted verdict, in its own.
    std::vector<Argv> runs = {checkSignature()};
    std::vector<ProcessGroup> groups = {ProcessGroup::kShared};
    if (c.installs) {
        runs.push_back(install());
        groups.push_back(ProcessGroup::kOwn);
    }
    EXPECT_EQ(tools.runs, runs);
    EXPECT_EQ(tools.groups, groups);

    FakeTools again{replies};
    const SignatureVerdict verdict = CheckPackageSignature(kPackage, again.Runner());
    EXPECT_EQ(verdict.status, c.status);
    EXPECT_EQ(verdict.error.empty(), c.installs);
}

const std::string kDeveloperId =
    "Status: signed by a developer certificate issued by Apple for distribution";
const ToolRun kAccepted = {Fixture("pkgutil/developer-id.txt"), ""};

INSTANTIATE_TEST_SUITE_P(
    Verdicts, InstallAgentTest,
    testing::Values(
        InstallCase{"accepted, installed", kAccepted, ToolRun{}, kDeveloperId, "", true},
        InstallCase{"unsigned",
                    ToolRun{statusOnly("no signature"), "exit status 1"},
                    ToolRun{},
                    "Status: no signature",
                    std::string(kRefused) +
                        "Status: no signature (pkgutil --check-signature: exit status 1)",
                    false},
        InstallCase{"untrusted",
                    ToolRun{statusOnly("signed by untrusted certificate"), ""},
                    ToolRun{},
                    "Status: signed by untrusted certificate",
                    std::string(kRefused) + "Status: signed by untrusted certificate",
                    false},
        InstallCase{"another team's Developer ID, as the build's Team ID decides",
                    ToolRun{signedBy("QQQQQ77777"), ""},
                    ToolRun{},
                    kDeveloperId,
                    anotherTeamsVerdict(),
                    anotherTeamsVerdict().empty()},
        InstallCase{"pkgutil missing",
                    std::nullopt,
                    ToolRun{},
                    "",
                    std::string(kRefused) +
                        "pkgutil --check-signature: " + CannotStart("/usr/sbin/pkgutil"),
                    false},
        InstallCase{"pkgutil failing without a verdict",
                    ToolRun{"Error: could not open package\n", "exit status 1"},
                    ToolRun{},
                    "",
                    std::string(kRefused) +
                        "pkgutil --check-signature: exit status 1 (Error: could not open package)",
                    false},
        InstallCase{"pkgutil ended by a signal",
                    ToolRun{"", "signal: killed"},
                    ToolRun{},
                    "",
                    std::string(kRefused) + "pkgutil --check-signature: signal: killed",
                    false},
        // The installer's ToolRun error is the run's message, as RunTool words it.
        InstallCase{"installer exit status",
                    kAccepted,
                    ToolRun{"", "exit status 1"},
                    kDeveloperId,
                    "exit status 1",
                    true},
        InstallCase{"installer ended by a signal",
                    kAccepted,
                    ToolRun{"", "signal: terminated"},
                    kDeveloperId,
                    "signal: terminated",
                    true},
        InstallCase{"installer cannot start",
                    kAccepted,
                    std::nullopt,
                    kDeveloperId,
                    CannotStart("/usr/sbin/installer"),
                    true}),
    CaseName());

}  // namespace
}  // namespace kestrun
