#pragma once

// What the build decides for the installation: which package signers pass, whether plain http
// is ever fetched, and how large a package may be (CMake cache settings, compiled in). They are
// defined in build_settings.cpp alone, which each binary gets in a library of its own
// (kestrun_settings in CMake): binaries built with other settings share every other object.

#include <cstdint>
#include <string_view>

#include "http/http_client.h"

namespace kestrun {

/// The package signer's required Team ID; empty: any signature macOS trusts.
extern const std::string_view kRequiredTeamId;

/// The addresses the version query and the download may request, redirects included.
extern const SchemePolicy kRequestSchemes;

/// The most decoded bytes a download writes into the package file.
extern const std::uint64_t kMaxPackageBytes;

}  // namespace kestrun
