#include "common/fatal.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

#include "common/output.h"

namespace kestrun {
namespace {

std::string captureTrace() {
    void* frames[64];
    int count = backtrace(frames, 64);
    std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count),
                                                         &std::free);
    std::string trace = "stack trace:\n";
    // Frame 0 is captureTrace itself.
    for (int i = 1; i < count; ++i) {
        trace += "  ";
        trace += symbols ? symbols.get()[i] : "?";
        trace += '\n';
    }
    return trace;
}

}  // namespace

void Fatal(std::string message) { throw FatalError(std::move(message), captureTrace()); }

void ReportFatal(const FatalError& failure) {
    WriteStderr("panic: " + failure.message() + "\n\n" + failure.trace());
}

}  // namespace kestrun
