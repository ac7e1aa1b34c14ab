#pragma once

// The probe's command line: its own options, then kestrun's key=value arguments.

#include <string>
#include <vector>

#include "probe/report.h"

namespace kestrun::probe {

inline constexpr const char* kUsage =
    "usage: kestrun-probe [--json] [--no-query] [--package PATH] [key=value ...]\n";

struct CommandLine {
    Request request;
    bool json = false;
    bool help = false;
    std::string error;  ///< a usage error, or empty
};

/// Reads `argv` (element 0 the program). An element starting with "--" is one of the probe's
/// options (after "--" none is); every other element goes, with element 0, to kestrun's own
/// argument map, which keeps those with "=" exactly as kestrun does.
CommandLine ParseCommandLine(const std::vector<std::string>& argv);

}  // namespace kestrun::probe
