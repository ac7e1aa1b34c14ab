#include "probe/command_line.h"

#include <algorithm>
#include <string_view>

#include "agent-installer/args.h"
#include "common/text.h"

namespace kestrun::probe {
namespace {

/// Why the wrapper would refuse `value` for its setting of the option's name, or empty.
std::string wrapperRefusal(std::string_view option, const std::string& value) {
    if (std::any_of(value.begin(), value.end(), IsControlByte)) {
        return std::string(option) + " holds a control character or a line feed";
    }
    if (option == "--status-file" && !value.empty() &&
        (!value.starts_with("/") || value.ends_with("/"))) {
        return "--status-file '" + value + "' is not an absolute path to a file";
    }
    if (option == "--proxy" && !value.empty()) {
        const bool http = value.starts_with("http://") && value.size() > 7;
        const bool https = value.starts_with("https://") && value.size() > 8;
        if (!http && !https) {
            return "--proxy '" + value + "' is not an http:// or https:// address";
        }
    }
    return {};
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& argv) {
    CommandLine line;
    std::vector<std::string> kestrunArgs;
    bool options = true;
    bool json = false;
    bool summary = false;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        // The value of an option that takes one: the next element, or nothing at the end.
        auto value = [&]() -> const std::string* {
            return i + 1 < argv.size() ? &argv[++i] : nullptr;
        };
        if (i == 0 || !options || !arg.starts_with("--")) {
            kestrunArgs.push_back(arg);
            if (i != 0 && arg.find('=') != std::string::npos) line.request.argsGiven = true;
        } else if (arg == "--") {
            options = false;
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--summary") {
            summary = true;
        } else if (arg == "--no-query") {
            line.request.query = false;
        } else if (arg == "--help") {
            line.help = true;
        } else if (arg == "--package") {
            const std::string* path = value();
            if (path == nullptr || path->empty()) {
                line.error = "--package needs the path of a package";
                return line;
            }
            line.request.packagePath = *path;
        } else if (arg == "--proxy" || arg == "--no-proxy" || arg == "--status-file") {
            const std::string* given = value();
            if (given == nullptr) {
                line.error = arg + " needs a value (an empty one for none)";
                return line;
            }
            line.error = wrapperRefusal(arg, *given);
            if (!line.error.empty()) return line;
            (arg == "--proxy"      ? line.request.proxy
             : arg == "--no-proxy" ? line.request.noProxy
                                   : line.request.statusFile) = *given;
        } else {
            line.error = "unknown option " + arg;
            return line;
        }
    }
    if (json && summary) {
        line.error = "--json and --summary cannot be used together";
        return line;
    }
    line.form = json ? Form::kJson : summary ? Form::kSummary : Form::kText;
    line.request.args = BuildArgsMap(kestrunArgs);
    return line;
}

}  // namespace kestrun::probe
