// A text in the binary that records the proxy rule this build compiled in, so the Mac binaries,
// which cannot run here, can be checked by reading them: tests/dist reads it back
// from the section __TEXT,__kestrun_rule.

#include <string_view>

#include "http/proxy_rule.h"

// The rule's value as a string literal, on the same architecture test as kHttpsViaHttpProxy;
// the static_assert below keeps the two in step.
#if defined(__aarch64__) || defined(__arm64__)
#define KESTRUN_PROXY_RULE_VALUE "no"
#else
#define KESTRUN_PROXY_RULE_VALUE "yes"
#endif

namespace kestrun {
namespace {

static_assert(std::string_view(KESTRUN_PROXY_RULE_VALUE) == (kHttpsViaHttpProxy ? "yes" : "no"));

// Nothing refers to the marker: `used` keeps it in the object, and on Mach-O a section of its own
// marked no_dead_strip keeps it through the linker's dead stripping (which ignores `used`).
// alignas(1): a text needs no more, and x86-64 compilers would otherwise align an array this
// long to 16 or 32 bytes, which would move the section within the Mach-O file.
#if defined(__APPLE__)
[[gnu::used, gnu::section("__TEXT,__kestrun_rule,regular,no_dead_strip")]]
#else
[[gnu::used]]
#endif
alignas(1) constexpr char kProxyRuleMarker[] =
    "kestrun-proxy-rule: https-via-http-proxy=" KESTRUN_PROXY_RULE_VALUE;

}  // namespace
}  // namespace kestrun
