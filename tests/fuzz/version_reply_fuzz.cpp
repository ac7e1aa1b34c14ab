// The version-reply decoder: any bytes give either values or an error, never both, and the
// values are always UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent-installer/installer/version_reply.h"
#include "common/text.h"

namespace {

/// True when `text` is all ASCII and well-formed UTF-8 characters.
bool wellFormed(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
        } else if (size_t length = kestrun::Utf8CharLength(text.substr(i))) {
            i += length;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    kestrun::VersionReply reply = kestrun::DecodeVersionReply(body);
    if (!reply.error.empty() && !reply.values.empty()) abort();
    if (size == 0 && reply.error.empty()) abort();  // an empty body is no JSON
    // Whatever bytes the strings held, what is stored is UTF-8.
    for (const auto& [key, value] : reply.values) {
        if (!wellFormed(key) || !wellFormed(value)) abort();
    }

    // White space around the value changes nothing: the rewrites for the reader (surrogate
    // escapes, huge numbers) must not depend on where a token starts.
    kestrun::VersionReply spaced = kestrun::DecodeVersionReply("\n " + std::string(body) + " ");
    if (reply.values != spaced.values) abort();
    if (reply.error.empty() != spaced.error.empty()) abort();
    return 0;
}
