#pragma once

// What the run meets in its configuration directory, found without opening, writing or
// removing anything there: what stands at the configuration file's name, and the new files
// that runs stopped half-way through a write left beside it.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestrun::probe {

/// The error the run's write of the file `path` ends with when a file of type `mode` (its
/// st_mode) stands at its name, or the empty text for a regular file. The run opens the name
/// for writing without following a link and without blocking, and takes only a regular file.
std::string ConfigFileTypeError(mode_t mode, const std::string& path);

struct [[nodiscard]] ConfigFileCheck {
    std::string problem;                 ///< the error the run's write would end with, or empty
    std::vector<std::string> leftovers;  ///< paths of FindReplacementLeftovers' files, sorted
};

/// Looks at the file `fileName` in the existing directory `top`/`below` (each level below `top`
/// opened without following a link) and at what stands beside it.
ConfigFileCheck CheckConfigFile(const std::string& top, std::string_view below,
                                const std::string& fileName);

}  // namespace kestrun::probe
