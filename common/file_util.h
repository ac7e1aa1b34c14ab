#pragma once

#include <string>
#include <string_view>

namespace kestrun {

/// "<operation> <path>: <system error text>", e.g. "open /tmp/x: Permission denied".
std::string PathError(const char* operation, const std::string& path, int error);

/// Writes all of `data` to `fd`, retrying short and interrupted writes. Returns the error's
/// text (naming `path`), or the empty text.
std::string WriteAll(int fd, std::string_view data, const std::string& path);

}  // namespace kestrun
