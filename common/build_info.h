#pragma once

namespace kestrun {

/// With only an HTTP proxy set, https requests go through it on Intel Macs and directly on
/// Apple silicon. The x86-64 Linux test build behaves as the Intel one.
#if defined(__aarch64__) || defined(__arm64__)
inline constexpr bool kHttpsViaHttpProxy = false;
#else
inline constexpr bool kHttpsViaHttpProxy = true;
#endif

inline constexpr const char* kUserAgent = "kestrun/" KESTRUN_VERSION;

}  // namespace kestrun
