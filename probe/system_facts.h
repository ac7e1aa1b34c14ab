#pragma once

// What the probe reads about the machine it runs on.

#include <sys/types.h>

#include <optional>
#include <string>

namespace kestrun::probe {

struct SystemFacts {
    std::string os;        ///< "macOS 14.5 (23F79)"; elsewhere the kernel's name and release
    std::string hardware;  ///< the machine's own architecture: "arm64" or "x86_64"
    /// The process runs translated (Rosetta); none when the system cannot say.
    std::optional<bool> translated;
    uid_t uid = 0;     ///< the effective user
    std::string user;  ///< its name, or empty when it has none
};

/// Reads the facts of this machine and process; nothing fails, what cannot be read stays empty.
SystemFacts ReadSystemFacts();

/// The architecture this binary was compiled for: "arm64" or "x86_64".
std::string_view CompiledArchitecture();

}  // namespace kestrun::probe
