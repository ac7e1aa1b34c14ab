#pragma once

#include <string>
#include <string_view>

#include "common/text_map.h"

namespace kestrun {

inline constexpr const char* kLogsFolder = "/Library/Tarvex/logs/";
inline constexpr const char* kConfigFolder = "/Library/Tarvex/config/";
inline constexpr const char* kConfigFile = "/Library/Tarvex/config/.tvx_agent_config";

/// The configuration file's text: one "key value\n" line per entry, no quoting or escaping.
std::string ConfigFileContent(const TextMap& argsMap);

/// Creates `path` and every missing parent, each with mode 0755 (before the umask). An
/// existing directory is success. Returns the error's text, or the empty text.
std::string MakeDirectories(const std::string& path);

/// Creates the agent's log directory; fatal on error.
void createLogsFolder();

/// Makes `content` the whole of the regular file at `path`, creating it with mode 0644 (before
/// the umask); an existing file keeps its owner and mode. A symbolic link at `path` is not
/// followed and nothing but a regular file is written or truncated (a FIFO does not block).
/// Returns the error's text, naming `path`, or the empty text.
std::string ReplaceFileContent(const std::string& path, std::string_view content);

/// Writes every argument into the agent configuration file with ReplaceFileContent.
/// Fatal on error.
void saveConfigFile(const TextMap& argsMap);

}  // namespace kestrun
