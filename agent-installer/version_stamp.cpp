// The build's identity where a Mac can read it without running the program: what(1) prints every
// text that follows "@(#)" in a file, so `what kestrun-arm64` gives "kestrun <version> (<commit>)"
// and the package signers the binary accepts ("team <Team ID>" or "any trusted signer"), then
// whether it fetches over plain http at all (", https only" or ", http and https"). The probe's
// binaries say "kestrun-probe" where kestrun's say "kestrun". tests/dist reads it back from each
// macOS binary.

#include "agent-installer/version_stamp.h"

#include "kestrun_commit.h"  // generated at every build: KESTRUN_COMMIT

#if !defined(KESTRUN_PROGRAM) || !defined(KESTRUN_SIGNER) || !defined(KESTRUN_SCHEMES)
#error \
    "KESTRUN_PROGRAM, KESTRUN_SIGNER (the package signers accepted) and KESTRUN_SCHEMES come from the build"
#endif

namespace kestrun {
namespace {

// Nothing refers to the text: `used` keeps it in the object, and on Mach-O a section marked
// no_dead_strip keeps it through the linker's dead stripping (which ignores `used`).
#if defined(__APPLE__)
[[gnu::used, gnu::section("__TEXT,__kestrun_what,regular,no_dead_strip")]]
#else
[[gnu::used]]
#endif
constexpr char kWhatString[] = "@(#)" KESTRUN_PROGRAM " " KESTRUN_VERSION " (" KESTRUN_COMMIT
                               ") " KESTRUN_SIGNER ", " KESTRUN_SCHEMES;

constexpr std::string_view kWhatMarker = "@(#)";

}  // namespace

std::string_view WhatText() {
    return std::string_view(kWhatString).substr(kWhatMarker.size());
}

std::string_view BuildCommit() {
    return KESTRUN_COMMIT;
}

}  // namespace kestrun
