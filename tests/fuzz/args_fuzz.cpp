// Argument-map builder: the input is an argument vector with elements separated by NUL.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent-installer/args.h"
#include "agent-installer/config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> argv;
    std::string element;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            argv.push_back(element);
            element.clear();
        } else {
            element += static_cast<char>(data[i]);
        }
    }
    argv.push_back(element);

    const kestrun::TextMap map = kestrun::BuildArgsMap(argv);
    size_t expectedSize = 0;
    for (const auto& [key, value] : map) {
        // Keys and values never hold "=", and each pair came from some element.
        if (key.find('=') != std::string::npos || value.find('=') != std::string::npos) abort();
        bool found = false;
        for (const std::string& e : argv) {
            if (e.rfind(key + "=" + value, 0) == 0) found = true;
        }
        if (!found) abort();
        expectedSize += key.size() + value.size() + 2;
    }
    if (kestrun::ConfigFileContent(map).size() != expectedSize) abort();
    (void)kestrun::ValidateArgsMap(map);
    return 0;
}
