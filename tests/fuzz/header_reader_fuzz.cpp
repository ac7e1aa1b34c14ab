// The header reader: any sequence of lines gives a consistent result and never throws.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/header_reader.h"
#include "http/redirect.h"

using kestrun::HeaderEvent;

// Input: lines separated by "\n" (each fed with its line feed); a line starting with 0x01
// announces a new tunnelled connection instead of being fed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    kestrun::HeaderReader reader;
    HeaderEvent last = HeaderEvent::kNone;  // the response (or the error), once read
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = end == std::string_view::npos ? text : text.substr(0, end + 1);
        text.remove_prefix(line.size());
        if (line.starts_with('\x01')) {
            reader.ExpectTunnelReply();
            continue;
        }
        HeaderEvent event = reader.Feed(line);
        if (last != HeaderEvent::kNone && event != HeaderEvent::kNone) abort();  // read once
        if (event == HeaderEvent::kRedirect || event == HeaderEvent::kFinal ||
            event == HeaderEvent::kTooLong) {
            last = event;
        }
        int code = reader.status().code;
        if (event == HeaderEvent::kRedirect && !kestrun::IsRedirect(code)) abort();
        if (event == HeaderEvent::kFinal &&
            (kestrun::IsRedirect(code) || (code >= 100 && code < 200))) {
            abort();
        }
        if (event == HeaderEvent::kTunnelOpen && code != 200) abort();
        if (event == HeaderEvent::kTunnelRefused && reader.tunnelError().empty()) abort();
        if (event == HeaderEvent::kTooLong && reader.error().empty()) abort();
    }
    if (reader.location().size() > kestrun::kMaxKeptHeaderValue) abort();
    if (reader.gzipEncoded() && last != HeaderEvent::kFinal) abort();
    if (!reader.location().empty() && last == HeaderEvent::kFinal) abort();
    return 0;
}
