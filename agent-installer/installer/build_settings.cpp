// The build's settings, from the definitions of the kestrun_settings library that compiles this
// file (CMakeLists.txt beside it).

#include "agent-installer/installer/build_settings.h"

#if !defined(KESTRUN_PKG_TEAM_ID) || !defined(KESTRUN_HTTPS_ONLY) || \
    !defined(KESTRUN_MAX_PACKAGE_BYTES)
#error "KESTRUN_PKG_TEAM_ID, KESTRUN_HTTPS_ONLY and KESTRUN_MAX_PACKAGE_BYTES come from the build"
#endif

namespace kestrun {

constexpr std::string_view kRequiredTeamId = KESTRUN_PKG_TEAM_ID;

constexpr SchemePolicy kRequestSchemes =
    KESTRUN_HTTPS_ONLY ? SchemePolicy::kHttpsOnly : SchemePolicy::kHttpAndHttps;

constexpr std::uint64_t kMaxPackageBytes = KESTRUN_MAX_PACKAGE_BYTES;

}  // namespace kestrun
