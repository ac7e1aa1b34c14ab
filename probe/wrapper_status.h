#pragma once

// The MDM wrapper's status file (examples/kestrun-mdm.sh): one key=value a line, rewritten by
// every run of the wrapper, read here without following a link or waiting on a FIFO.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_map.h"
#include "probe/report.h"

namespace kestrun::probe {

/// The keys the wrapper writes, in its order.
inline const std::vector<std::string_view> kWrapperStatusKeys = {"time",  "run",  "status", "class",
                                                                 "panic", "what", "note"};

/// The most bytes read from a status file: the wrapper's are under 2 KiB.
inline constexpr size_t kMaxWrapperStatusBytes = 16384;

/// The values of kWrapperStatusKeys in `content`'s "key=value" lines, the last one of a key
/// winning, as the inventory readers take them; other lines are left out.
TextMap ParseWrapperStatus(std::string_view content);

/// What the status file at `path` says: not found, unreadable (a link, not a regular file,
/// larger than kMaxWrapperStatusBytes, an open or read error), or its values.
WrapperReport ReadWrapperStatus(const std::string& path);

}  // namespace kestrun::probe
