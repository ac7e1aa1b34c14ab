// The pkgutil output reader: nothing but a clean exit with a trusted Status line vouches.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent-installer/installer/installer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kestrun::ToolRun check;
    check.output.assign(reinterpret_cast<const char*>(data), size);
    bool trusted = kestrun::SignatureProblem(check, "").empty();
    if (trusted && check.output.find("Status: signed") == std::string::npos) abort();
    // A pinned team must appear in the output for the package to pass.
    if (kestrun::SignatureProblem(check, "ABCDE12345").empty() &&
        check.output.find("(ABCDE12345)") == std::string::npos) {
        abort();
    }
    check.error = "exit status 1";
    if (kestrun::SignatureProblem(check, "").empty()) abort();  // a failed check never passes
    return 0;
}
