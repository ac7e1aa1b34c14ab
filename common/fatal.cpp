#include "common/fatal.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

#include "common/output.h"
#include "common/text.h"

namespace kestrun {
namespace {

// backtrace_symbols gives mangled names ("prog(_ZN7kestrun5FatalE...+0x1f) [0x...]" on Linux,
// "3 prog 0x... _ZN7kestrun5FatalE... + 31" on macOS); demangle the name where one is found.
std::string demangleFrame(const std::string& frame) {
    size_t start = frame.find("_Z");
    if (start == std::string::npos) return frame;
    size_t end = frame.find_first_of("+ )", start);
    if (end == std::string::npos) end = frame.size();
    std::string mangled = frame.substr(start, end - start);
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
    if (status != 0 || !name) return frame;
    return frame.substr(0, start) + name.get() + frame.substr(end);
}

std::string captureTrace() {
    void* frames[64];
    int count = backtrace(frames, 64);
    std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count),
                                                         &std::free);
    std::string trace = "stack trace:\n";
    // Frame 0 is captureTrace itself.
    for (int i = 1; i < count; ++i) {
        trace += "  ";
        trace += symbols ? demangleFrame(symbols.get()[i]) : "?";
        trace += '\n';
    }
    return trace;
}

}  // namespace

void Fatal(std::string message) {
    throw FatalError(std::move(message), captureTrace());
}

void ReportFatal(const FatalError& fatal) {
    // The message may carry a server's or a tool's bytes: escaped, it stays on its one line.
    WriteStderr("panic: " + EscapeControlBytes(fatal.message()) + "\n\n" + fatal.trace());
}

}  // namespace kestrun
