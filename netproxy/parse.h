#pragma once

// Pure text functions of proxy discovery: the tool output parsers and the log rendering.

#include <string>
#include <string_view>
#include <vector>

#include "common/text_map.h"

namespace kestrun::netproxy {

/// Key of the service record holding the network service name from the "(N) Name" line
/// before the "(Hardware Port: ...)" line; absent when no such line precedes.
inline constexpr const char kServiceNameKey[] = "service_name";
/// Key of the service record set to "Yes" when that name line marks the service disabled
/// ("(*) Name"); absent otherwise.
inline constexpr const char kServiceDisabledKey[] = "service_disabled";

/// Service records from `networksetup -listnetworkserviceorder` output, in listing order.
/// Labels and values are trimmed of ASCII and Unicode white space (TrimUnicodeSpace).
/// A line holding "Hardware Port:" gives a record of its "label: value" pieces (values end at
/// their first ":"); a line with a piece lacking ":" gives none.
std::vector<TextMap> ParseServiceListing(std::string_view output);

/// The "label: value" lines of a `networksetup -get...proxy` output, split at the first ":"
/// only; lines without ":" are ignored and a later label replaces an earlier one.
TextMap ParseProxyQuery(std::string_view output);

/// `value` with the password of its user information ("user:password@host") replaced by
/// kPasswordMask; values without one come back unchanged.
std::string MaskPassword(std::string_view value);

/// "map[k1:v1 k2:v2]" with names ascending and passwords masked; "map[]" when empty.
std::string RenderVariables(const TextMap& variables);

}  // namespace kestrun::netproxy
