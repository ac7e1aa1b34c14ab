// The machine's facts: from sysctl on a Mac, from uname elsewhere (the test build).

#include "probe/system_facts.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string_view>

#ifdef __APPLE__
#include <sys/sysctl.h>
#endif

namespace kestrun::probe {
namespace {

#ifdef __APPLE__
/// The text value of sysctl `name`, or empty.
std::string sysctlText(const char* name) {
    size_t size = 0;
    if (::sysctlbyname(name, nullptr, &size, nullptr, 0) != 0 || size == 0) return {};
    std::string value(size, '\0');
    if (::sysctlbyname(name, value.data(), &size, nullptr, 0) != 0) return {};
    value.resize(size);
    while (!value.empty() && value.back() == '\0') value.pop_back();
    return value;
}

/// The integer value of sysctl `name`, or none (an Intel Mac has no "sysctl.proc_translated"
/// and no "hw.optional.arm64").
std::optional<int> sysctlInt(const char* name) {
    int value = 0;
    size_t size = sizeof value;
    if (::sysctlbyname(name, &value, &size, nullptr, 0) != 0) return std::nullopt;
    return value;
}
#endif

}  // namespace

std::string_view CompiledArchitecture() {
#if defined(__aarch64__) || defined(__arm64__)
    return "arm64";
#else
    return "x86_64";
#endif
}

SystemFacts ReadSystemFacts() {
    SystemFacts facts;
#ifdef __APPLE__
    // kern.osproductversion came with macOS 10.13.4; every Mac kestrun runs on has it.
    const std::string product = sysctlText("kern.osproductversion");
    const std::string build = sysctlText("kern.osversion");
    facts.os = "macOS " + (product.empty() ? std::string("(version unknown)") : product) +
               (build.empty() ? "" : " (" + build + ")");
    // Under Rosetta the process sees an Intel machine (uname says x86_64); only this tells
    // Apple silicon.
    facts.hardware = sysctlInt("hw.optional.arm64").value_or(0) == 1 ? "arm64" : "x86_64";
    if (std::optional<int> translated = sysctlInt("sysctl.proc_translated")) {
        facts.translated = *translated == 1;
    } else if (facts.hardware == "x86_64") {
        facts.translated = false;  // an Intel Mac has no Rosetta, and no such sysctl
    }
#else
    struct utsname names {};
    if (::uname(&names) == 0) {
        facts.os = std::string(names.sysname) + " " + names.release;
        std::string_view machine = names.machine;
        facts.hardware = machine == "aarch64" ? "arm64" : std::string(machine);
    }
    facts.translated = false;  // no Rosetta here
#endif
    facts.uid = ::geteuid();
    if (const struct passwd* entry = ::getpwuid(facts.uid); entry != nullptr) {
        facts.user = entry->pw_name;
    }
    return facts;
}

}  // namespace kestrun::probe
