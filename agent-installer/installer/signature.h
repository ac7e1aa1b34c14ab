#pragma once

// The package signature check: reading `pkgutil --check-signature`'s output by the build's rule.

#include <string>
#include <string_view>

#include "common/process.h"

namespace kestrun {

/// SHA-256 of Apple's root certificate ("Apple Root CA"), as pkgutil prints it.
inline constexpr std::string_view kAppleRootCaSha256 =
    "B0 B1 73 0E CB C7 FF 45 05 14 2C 49 F1 29 5E 6E DA 6B CA ED 7E 2C 68 C5 BE 91 B5 A1 10 01 "
    "F0 24";

/// The first "Status: ..." line of `pkgutil --check-signature` output, trimmed, or "".
std::string SignatureStatus(std::string_view output);

/// Why `pkgutil --check-signature` output does not vouch for a package, or "" when it does.
/// Without a Team ID: exit status 0 and a trusted Status line (a Developer ID, Apple's own
/// software, or "signed by a certificate trusted by ..."). With `teamId`: exit status 0, the
/// Developer ID Status line, a first chain certificate whose name ends in "(<teamId>)" and a
/// last one named "Apple Root CA" with Apple's fingerprint, so that no root the Mac trusts
/// locally (a TLS-inspection CA, say) can stand in for Apple. The chain is then read strictly:
/// after "Certificate Chain:" only the lines pkgutil prints for an entry (the numbered name,
/// "Expires:", "SHA256 Fingerprint:" and its byte pairs, the rule and blank lines between
/// entries) may appear.
[[nodiscard]] std::string SignatureError(const ToolRun& check, std::string_view teamId);

}  // namespace kestrun
