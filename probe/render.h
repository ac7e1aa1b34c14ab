#pragma once

// The probe's report on the screen: short aligned text for a person, one JSON object for a
// script, or one short line for an MDM's inventory.

#include <cstddef>
#include <string>

#include "probe/report.h"

namespace kestrun::probe {

/// The version of the JSON's shape, its "schema" key: raised when a key changes its meaning
/// or goes away (new keys leave it as it is).
inline constexpr int kJsonSchema = 1;

/// The most bytes of the summary line, its line feed included.
inline constexpr size_t kSummaryBytes = 200;

/// The report as text: one section per stage, a label and a value per line, values aligned;
/// control bytes escaped.
std::string RenderText(const Report& report);

/// The report as one JSON object with the keys schema, build, system, tls, proxy, pac, query,
/// package, wrapper and problems (a list of {stage, message}). Every section is an object of
/// the same keys whether or not it was checked (its "checked" says which). ASCII only; text
/// that is not UTF-8 is replaced (U+FFFD).
std::string RenderJson(const Report& report);

/// The report as one line for an inventory: "ok", or "<stage>: <message>" of the first
/// problem, with control characters and bytes that are no part of a UTF-8 character written
/// "\xNN", cut to at most kSummaryBytes (ending "...") between two characters.
std::string RenderSummary(const Report& report);

}  // namespace kestrun::probe
