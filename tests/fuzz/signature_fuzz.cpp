// The pkgutil output reader: nothing but a clean exit with a trusted Status line vouches, and
// with a Team ID nothing but that team's certificate as the first chain line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent-installer/installer/signature.h"
#include "common/text.h"

namespace {

/// The first non-empty line after the first "Certificate Chain:" line, trimmed.
std::string_view firstChainLine(std::string_view output) {
    bool inChain = false;
    for (std::string_view raw : kestrun::SplitLines(output)) {
        std::string_view line = kestrun::TrimAsciiSpace(raw);
        if (inChain && !line.empty()) return line;
        if (line == "Certificate Chain:") inChain = true;
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kestrun::ToolRun check;
    check.output.assign(reinterpret_cast<const char*>(data), size);
    bool trusted = kestrun::SignatureError(check, "").empty();
    if (trusted && check.output.find("Status: signed") == std::string::npos) abort();

    if (kestrun::SignatureError(check, "ABCDE12345").empty()) {
        // A pinned team passes only through the first certificate of the chain, signed by a
        // Developer ID under Apple's root, and never where the unpinned rule would refuse.
        std::string_view first = firstChainLine(check.output);
        if (!first.starts_with("1. ") || !first.ends_with("(ABCDE12345)")) abort();
        if (check.output.find("Status: signed by a developer certificate issued by Apple for "
                              "distribution") == std::string::npos ||
            check.output.find("Apple Root CA") == std::string::npos || !trusted) {
            abort();
        }
    }
    check.error = "exit status 1";
    if (kestrun::SignatureError(check, "").empty()) abort();  // a failed check never passes
    return 0;
}
