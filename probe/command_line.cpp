#include "probe/command_line.h"

#include "agent-installer/args.h"

namespace kestrun::probe {

CommandLine ParseCommandLine(const std::vector<std::string>& argv) {
    CommandLine line;
    std::vector<std::string> kestrunArgs;
    bool options = true;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        if (i == 0 || !options || !arg.starts_with("--")) {
            kestrunArgs.push_back(arg);
            if (i != 0 && arg.find('=') != std::string::npos) line.request.argsGiven = true;
        } else if (arg == "--") {
            options = false;
        } else if (arg == "--json") {
            line.json = true;
        } else if (arg == "--no-query") {
            line.request.query = false;
        } else if (arg == "--help") {
            line.help = true;
        } else if (arg == "--package") {
            if (i + 1 == argv.size() || argv[i + 1].empty()) {
                line.error = "--package needs the path of a package";
                return line;
            }
            line.request.packagePath = argv[++i];
        } else {
            line.error = "unknown option " + arg;
            return line;
        }
    }
    line.request.args = BuildArgsMap(kestrunArgs);
    return line;
}

}  // namespace kestrun::probe
