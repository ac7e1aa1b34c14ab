// The version-reply decoder: any bytes give either values or an error, never both.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent-installer/installer/version_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    kestrun::VersionReply reply = kestrun::DecodeVersionReply(body);
    if (!reply.error.empty() && !reply.values.empty()) abort();
    if (size == 0 && reply.error.empty()) abort();  // an empty body is no JSON

    // White space around the value changes nothing: the rewrites for the reader (surrogate
    // escapes, huge numbers) must not depend on where a token starts.
    kestrun::VersionReply spaced = kestrun::DecodeVersionReply("\n " + std::string(body) + " ");
    if (reply.values != spaced.values) abort();
    if (reply.error.empty() != spaced.error.empty()) abort();
    return 0;
}
