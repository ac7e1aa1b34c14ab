#pragma once

// The probe's command line: its own options, then kestrun's key=value arguments.

#include <string>
#include <vector>

#include "probe/report.h"

namespace kestrun::probe {

inline constexpr const char* kUsage =
    "usage: kestrun-probe [--json | --summary] [--no-query] [--package PATH] [--proxy URL] "
    "[--no-proxy LIST] [--status-file PATH] [key=value ...]\n";

/// The form of the report on standard output.
enum class Form {
    kText,
    kJson,
    kSummary,  ///< one line: "ok" or the first problem
};

struct CommandLine {
    Request request;
    Form form = Form::kText;
    bool help = false;
    std::string error;  ///< a usage error, or empty
};

/// Reads `argv` (element 0 the program). An element starting with "--" is one of the probe's
/// options (after "--" none is); every other element goes, with element 0, to kestrun's own
/// argument map, which keeps those with "=" exactly as kestrun does. `--proxy` and
/// `--no-proxy` take what the MDM wrapper's settings of those names take, and refuse what it
/// refuses (a control character; a proxy that is not an http:// or https:// address); an
/// empty value means none, as there.
CommandLine ParseCommandLine(const std::vector<std::string>& argv);

}  // namespace kestrun::probe
