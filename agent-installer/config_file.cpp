// The agent's directories and its configuration file.

#include "agent-installer/config_file.h"

#include <string>

#include "common/fatal.h"
#include "common/output.h"
#include "common/safe_file.h"

namespace kestrun {

std::string ConfigFileContent(const TextMap& argsMap) {
    std::string settingsString;
    for (const auto& [key, value] : argsMap) {
        settingsString += key;
        settingsString += ' ';
        settingsString += value;
        settingsString += '\n';
    }
    return settingsString;
}

namespace {

/// Removes the new configuration files of earlier runs that were ended before they renamed
/// theirs, saying so; one that cannot be removed does not stop the run.
void removeLeftovers(int folder, const std::string& folderPath) {
    Leftovers removed = RemoveReplacementLeftovers(folder, kConfigFileName, folderPath);
    for (const std::string& name : removed.names) {
        Log("Removed " + folderPath + "/" + name + ", left by an interrupted run");
    }
    if (!removed.error.empty()) Log("Leftovers of an interrupted run stay: " + removed.error);
}

}  // namespace

void createLogsFolder() {
    OpenedDirectory logs = OpenDirectoryBelow(kLibraryFolder, kLogsFolder, TrustForThisProcess());
    if (!logs.error.empty()) Fatal(logs.error);
}

void saveConfigFile(const TextMap& argsMap) {
    OpenedDirectory config =
        OpenDirectoryBelow(kLibraryFolder, kConfigFolder, TrustForThisProcess());
    if (!config.error.empty()) Fatal(config.error);
    const std::string folderPath = std::string(kLibraryFolder) + "/" + kConfigFolder;
    removeLeftovers(config.fd.get(), folderPath);
    const std::string settingsString = ConfigFileContent(argsMap);
    const std::string configFilePath = folderPath + "/" + kConfigFileName;
    if (std::string error =
            ReplaceFileContent(config.fd.get(), kConfigFileName, configFilePath, settingsString);
        !error.empty()) {
        Fatal(error);
    }
}

}  // namespace kestrun
