#pragma once

#include <string>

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

/// Writes every argument into the agent configuration file in one open/truncate/write/close.
/// A new file gets mode 0644 (before the umask); an existing one keeps its owner and mode.
/// Fatal on error.
void saveConfigFile(const TextMap& argsMap);

}  // namespace kestrun
