#include "netproxy/choose.h"

#include <optional>
#include <string>

namespace kestrun::netproxy {

std::vector<TextMap> ChooseService(const std::vector<TextMap>& records,
                                   std::string_view activeDevice) {
    std::vector<TextMap> chosen;
    std::optional<std::string> service;
    for (const TextMap& record : records) {
        if (ValueOrEmpty(record, "network_interface") != activeDevice) continue;
        if (ValueOrEmpty(record, "service_disabled") == "Yes") continue;
        if (!service) service = ValueOrEmpty(record, "service");
        if (ValueOrEmpty(record, "service") == *service) chosen.push_back(record);
    }
    return chosen;
}

}  // namespace kestrun::netproxy
