#pragma once

// The probe's report on the screen: short aligned text for a person, or one JSON object for a
// script or an MDM's inventory.

#include <string>

#include "probe/report.h"

namespace kestrun::probe {

/// The report as text: one section per stage, a label and a value per line, values aligned;
/// control bytes escaped.
std::string RenderText(const Report& report);

/// The report as one JSON object with the keys build, system, tls, proxy, query, package and
/// problems (a list of {stage, message}); query and package are null when not asked for.
/// Text that is not UTF-8 is replaced (U+FFFD).
std::string RenderJson(const Report& report);

}  // namespace kestrun::probe
