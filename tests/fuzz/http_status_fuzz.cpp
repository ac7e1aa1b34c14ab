// The status-line reader.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/http_status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // libcurl hands the header callback one line at a time, ending at its line feed.
    std::string_view line(reinterpret_cast<const char*>(data), size);
    if (size_t end = line.find('\n'); end != std::string_view::npos) line = line.substr(0, end + 1);
    kestrun::StatusLine status = kestrun::ParseStatusLine(line);
    if (status.code < 0 || status.code > 999) abort();
    // The line end never reaches the status text.
    const std::string& text = status.statusText;
    if (text.find('\n') != std::string::npos || (!text.empty() && text.back() == '\r')) abort();
    (void)kestrun::ReasonOf(status.statusText);
    (void)kestrun::ReasonPhrase(status.code);
    return 0;
}
