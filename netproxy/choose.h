#pragma once

// The choice of the network service whose proxies are exported (pure).

#include <string_view>
#include <vector>

#include "common/text_map.h"

namespace kestrun::netproxy {

/// The proxy-setting records of the service the Mac uses on `activeDevice`: the first enabled
/// one listed on it, with all of its records, so a later service on the same device adds
/// nothing, not even a proxy the first one lacks. Records are taken in order; those of another
/// device ("network_interface"; absent is the empty device) and those of disabled services
/// ("service_disabled" exactly "Yes") are passed over. The first remaining record's "service"
/// names the chosen service, and every remaining record with that "service" is returned, in
/// order. Empty when no record remains.
std::vector<TextMap> ChooseService(const std::vector<TextMap>& records,
                                   std::string_view activeDevice);

}  // namespace kestrun::netproxy
