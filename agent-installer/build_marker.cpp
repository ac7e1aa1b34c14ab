// A text in the binary that records the proxy rule this build compiled in, so the Mac binaries,
// which cannot run here, can be checked by reading them: tests/dist reads it back
// from the section __TEXT,__kestrun_rule.

#include <array>
#include <string_view>

#include "http/proxy_rule.h"

namespace kestrun {
namespace {

constexpr std::string_view kMarkerPrefix = "kestrun-proxy-rule: https-via-http-proxy=";
constexpr std::string_view kMarkerValue = kHttpsViaHttpProxy ? "yes" : "no";

constexpr std::array<char, kMarkerPrefix.size() + kMarkerValue.size() + 1> makeMarker() {
    std::array<char, kMarkerPrefix.size() + kMarkerValue.size() + 1> text{};
    size_t at = 0;
    for (char c : kMarkerPrefix) text[at++] = c;
    for (char c : kMarkerValue) text[at++] = c;
    return text;  // ends in the NUL of the value-initialised array
}

// Nothing refers to the marker: `used` keeps it in the object, and on Mach-O a section of its own
// marked no_dead_strip keeps it through the linker's dead stripping (which ignores `used`).
#if defined(__APPLE__)
[[gnu::used, gnu::section("__TEXT,__kestrun_rule,regular,no_dead_strip")]]
#else
[[gnu::used]]
#endif
constexpr auto kProxyRuleMarker = makeMarker();

}  // namespace
}  // namespace kestrun
