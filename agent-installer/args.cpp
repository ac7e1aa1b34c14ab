#include "agent-installer/args.h"

namespace kestrun {

TextMap BuildArgsMap(const std::vector<std::string>& argv) {
    TextMap argsMap;
    for (const std::string& element : argv) {
        size_t first = element.find('=');
        if (first == std::string::npos) continue;
        size_t second = element.find('=', first + 1);
        size_t valueEnd = second == std::string::npos ? element.size() : second;
        argsMap[element.substr(0, first)] = element.substr(first + 1, valueEnd - first - 1);
    }
    return argsMap;
}

std::string ValidateArgsMap(const TextMap& argsMap) {
    auto realm = argsMap.find("realm");
    if (realm == argsMap.end()) return "Realm is required";
    if (realm->second != "dev" && realm->second != "stage" && realm->second != "prod") {
        return "Invalid realm";
    }
    if (!argsMap.contains("orgid")) return "OrganizationId is required";
    return {};
}

}  // namespace kestrun
