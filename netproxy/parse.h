#pragma once

// Pure text functions of proxy discovery: the tool output parsers and the log rendering.

#include <string>
#include <string_view>
#include <vector>

#include "common/text_map.h"
#include "netproxy/records.h"

namespace kestrun::netproxy {

/// Service records from `networksetup -listnetworkserviceorder` output, in listing order.
/// A line holding "Hardware Port:" gives a record; a line with a piece lacking ":" gives none.
/// Of its comma-separated "label: value" pieces, those labelled "Hardware Port" and "Device"
/// give `hardwarePort` and `device` (a value ends at its first ":"; a later piece replaces an
/// earlier one); other labels are passed over. When the line before is a name line, "(N) Name"
/// or "(*) Name", its name is `service` and "(*)" sets `disabled`. Labels, values and names are
/// trimmed of ASCII and Unicode white space (TrimUnicodeSpace).
std::vector<ServiceRecord> ParseServiceListing(std::string_view output);

/// The printed part of a proxy setting from a `networksetup -get...proxy` output: the values
/// of the "Enabled", "Server" and "Port" lines, each split at its first ":" only and trimmed as
/// above; other lines are passed over and a later line replaces an earlier one. The service's
/// fields (`service`, `protocol`, `device`, `disabled`) are left empty.
ProxySetting ParseProxyQuery(std::string_view output);

/// The addresses of an `ifconfig <device>` output, in printed order: the second word of each
/// detail line whose first word is "inet" or "inet6", an inet6 address without its "%zone".
std::vector<std::string> ParseInterfaceAddresses(std::string_view output);

/// `value` with the password of its user information ("user:password@host"), or a user name
/// given alone ("token@host"), replaced by kPasswordMask; values without user information
/// come back unchanged.
std::string MaskPassword(std::string_view value);

/// "map[k1:v1 k2:v2]" with names ascending and passwords masked; "map[]" when empty.
std::string RenderVariables(const TextMap& variables);

}  // namespace kestrun::netproxy
