// What pkgutil's signature check says about a package: a pure reading of its output.

#include "agent-installer/installer/signature.h"

#include <vector>

#include "common/text.h"

namespace kestrun {
namespace {

constexpr std::string_view kDeveloperIdStatus =
    "Status: signed by a developer certificate issued by Apple for distribution";
constexpr std::string_view kAppleRootName = "Apple Root CA";

bool isTrustedStatus(std::string_view status) {
    return status == kDeveloperIdStatus || status == "Status: signed Apple Software" ||
           status.starts_with("Status: signed by a certificate trusted by");
}

/// One entry of pkgutil's "Certificate Chain:", e.g. "    1. Developer ID Installer: X (T)".
struct ChainEntry {
    int number = 0;
    std::string_view name;
    std::string fingerprint;  ///< hexadecimal digits only, upper case
    int fingerprintLabels = 0;
    int expiresLines = 0;
};

/// What pkgutil printed, line by line.
struct PkgutilReport {
    std::string_view firstLine;  ///< the first non-empty line, for messages
    std::string_view status;     ///< the first "Status: ..." line
    std::vector<ChainEntry> chain;
    /// Every line after "Certificate Chain:" is one pkgutil prints for an entry.
    bool chainInForm = true;
};

/// The entry number of a chain line "12. Name" (trimmed), or 0.
int entryNumber(std::string_view line, std::string_view* name) {
    size_t digits = 0;
    while (digits < line.size() && digits < 3 && line[digits] >= '0' && line[digits] <= '9') {
        ++digits;
    }
    // pkgutil counts from 1 and writes no leading zero.
    if (digits == 0 || line[0] == '0' || !line.substr(digits).starts_with(". ")) return 0;
    *name = line.substr(digits + 2);
    int number = 0;
    for (size_t i = 0; i < digits; ++i) number = number * 10 + (line[i] - '0');
    return number;
}

/// The hexadecimal digits of a fingerprint line ("B0 B1 73 ..."), upper case; false when the
/// line holds anything else.
bool appendFingerprint(std::string_view line, std::string* fingerprint) {
    std::string digits;
    for (char c : line) {
        if (c == ' ') continue;
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
        digits += c;
    }
    if (digits.empty()) return false;
    *fingerprint += digits;
    return true;
}

/// The rule pkgutil prints between two chain entries.
bool isSeparator(std::string_view line) {
    return !line.empty() && line.find_first_not_of('-') == std::string_view::npos;
}

PkgutilReport readReport(std::string_view output) {
    PkgutilReport report;
    bool inChain = false;
    bool inFingerprint = false;
    for (std::string_view raw : SplitLines(output)) {
        std::string_view line = TrimAsciiSpace(raw);
        if (report.firstLine.empty()) report.firstLine = line;
        if (report.status.empty() && line.starts_with("Status:")) report.status = line;
        if (line == "Certificate Chain:" && !inChain) {
            inChain = true;
            continue;
        }
        if (!inChain) continue;
        // Inside the chain only an entry's own lines may appear: anything else would be read
        // as part of a certificate's name (one with a line break in it, say) and is refused.
        if (line.empty() || isSeparator(line)) {
            inFingerprint = false;
            continue;
        }
        // The fingerprint follows its label on lines of byte pairs (22, then 10).
        if (inFingerprint && appendFingerprint(line, &report.chain.back().fingerprint)) continue;
        inFingerprint = false;
        std::string_view name;
        if (int number = entryNumber(line, &name); number != 0) {
            report.chain.push_back({number, name, "", 0, 0});
        } else if (report.chain.empty()) {
            report.chainInForm = false;
        } else if (line.starts_with("SHA256 Fingerprint:")) {
            inFingerprint = true;
            ++report.chain.back().fingerprintLabels;
            std::string_view rest = TrimAsciiSpace(line.substr(19));
            if (!rest.empty() && !appendFingerprint(rest, &report.chain.back().fingerprint)) {
                report.chainInForm = false;
            }
        } else if (line.starts_with("Expires:")) {
            ++report.chain.back().expiresLines;
        } else {
            report.chainInForm = false;
        }
    }
    return report;
}

std::string teamError(const PkgutilReport& report, std::string_view teamId) {
    const std::string team(teamId);
    if (report.status != kDeveloperIdStatus) {
        return std::string(report.status) + " (Team ID " + team +
               " requires a Developer ID signature issued by Apple)";
    }
    if (report.chain.empty()) {
        return "no signing certificate in pkgutil's output (Team ID " + team + " required)";
    }
    // Only entry lines, numbered 1, 2, 3 ..., one date and one fingerprint each: a certificate
    // name with line breaks can neither pass for an entry of its own nor hide a line of its own.
    bool inForm = report.chainInForm;
    for (size_t i = 0; i < report.chain.size(); ++i) {
        const ChainEntry& entry = report.chain[i];
        if (entry.number != static_cast<int>(i) + 1 || entry.fingerprintLabels > 1 ||
            entry.expiresLines > 1) {
            inForm = false;
        }
    }
    if (!inForm) return "pkgutil's certificate chain is not in the form pkgutil prints";
    const ChainEntry& signer = report.chain.front();
    if (!signer.name.ends_with("(" + team + ")")) {
        return "signed by \"" + std::string(signer.name) + "\", not by Team ID " + team;
    }
    std::string appleRoot;
    appendFingerprint(kAppleRootCaSha256, &appleRoot);
    const ChainEntry& root = report.chain.back();
    if (report.chain.size() < 2 || root.name != kAppleRootName || root.fingerprint != appleRoot) {
        return "certificate chain ends at \"" + std::string(root.name) + "\" (SHA-256 " +
               (root.fingerprint.empty() ? "not shown" : root.fingerprint) +
               "), not at Apple Root CA";
    }
    return {};
}

}  // namespace

std::string SignatureStatus(std::string_view output) {
    return std::string(readReport(output).status);
}

std::string SignatureError(const ToolRun& check, std::string_view teamId) {
    const PkgutilReport report = readReport(check.output);
    const std::string firstLine =
        report.firstLine.empty() ? "" : " (" + std::string(report.firstLine) + ")";
    if (!check.ok()) {
        if (report.status.empty()) return "pkgutil --check-signature: " + check.error + firstLine;
        return std::string(report.status) + " (pkgutil --check-signature: " + check.error + ")";
    }
    if (report.status.empty())
        return "pkgutil --check-signature printed no Status line" + firstLine;
    if (!isTrustedStatus(report.status)) return std::string(report.status);
    if (!teamId.empty()) return teamError(report, teamId);
    return {};
}

}  // namespace kestrun
