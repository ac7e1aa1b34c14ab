// The redirect rules: every result is an http or https address to request, or a refusal; a
// Location holding a control byte is always refused.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/redirect.h"
#include "http/url.h"

// Input: the current address and the Location value, separated by a NUL byte; the first byte
// is the number of requests made so far.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int requestsMade = 1 + data[0] % 12;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t nul = text.find('\0');
    if (nul == std::string_view::npos) return 0;
    const std::string current(text.substr(0, nul));
    const std::string location(text.substr(nul + 1));
    if (!kestrun::ParseRequestTarget(current).error.empty()) return 0;  // never requested

    kestrun::Redirect next = kestrun::FollowRedirect(current, 302, location, requestsMade);
    // A Location holding a control byte is never followed.
    if (!kestrun::ControlCharacterError(location).empty() && next.error.empty()) abort();
    if (!next.error.empty()) {
        if (!next.referer.empty()) abort();
        return 0;
    }
    if (requestsMade >= kestrun::kMaxRequests) abort();
    kestrun::RequestTarget target = kestrun::ParseRequestTarget(next.url);
    if (!target.error.empty() || (target.scheme != "http" && target.scheme != "https")) abort();
    if (target.host.empty()) abort();
    // The next address carries no fragment: none is ever sent.
    if (next.url.find('#') != std::string::npos) abort();
    // A Referer is an http(s) address without a fragment, never sent from https to http.
    if (!next.referer.empty()) {
        if (next.referer.find('#') != std::string::npos) abort();
        if (!kestrun::ParseRequestTarget(next.referer).error.empty()) abort();
        if (kestrun::ParseRequestTarget(current).scheme == "https" && target.scheme == "http") {
            abort();
        }
    }
    return 0;
}
