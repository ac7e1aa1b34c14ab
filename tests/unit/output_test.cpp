#include "common/output.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace kestrun {
namespace {

TEST(LogPrefixTest, LocalDateAndTimeInTheTimeZone) {
    std::string saved = getenv("TZ") ? getenv("TZ") : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    // 2026-01-02 03:04:05 UTC is 04:04:05 in Berlin.
    EXPECT_EQ(LogPrefix(1767323045), "2026/01/02 04:04:05 ");
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(LogPrefix(1767323045), "2026/01/02 03:04:05 ");
    if (saved.empty())
        unsetenv("TZ");
    else
        setenv("TZ", saved.c_str(), 1);
    tzset();
}

}  // namespace
}  // namespace kestrun
