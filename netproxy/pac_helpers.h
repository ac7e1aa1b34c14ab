#pragma once

// The logic of the helper functions a proxy auto-configuration script calls (shExpMatch,
// isInNet, dateRange, …), apart from the script engine: pure functions of their arguments, the
// moment and the addresses a name lookup gave.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::netproxy::pac {

/// The moment the time helpers see: seconds since 1970-01-01 00:00 UTC, and how many seconds
/// local time is ahead of UTC at that moment (negative west of Greenwich).
struct PacClock {
    std::int64_t now = 0;
    std::int32_t utcOffset = 0;
};

/// A date and time of day as a calendar shows it (proleptic Gregorian).
struct CivilTime {
    std::int64_t year;
    int month;    ///< 1 to 12
    int day;      ///< 1 to 31
    int weekday;  ///< 0 Sunday to 6 Saturday
    int hour, minute, second;
};

/// The calendar time `seconds` after 1970-01-01 00:00.
CivilTime CivilTimeAt(std::int64_t seconds);

/// One argument of a helper as the script passed it: a number, or anything else as its text.
struct PacValue {
    bool isNumber = false;
    double number = 0;
    std::string text{};
};

/// weekdayRange(wd1[, wd2][, "GMT"]), dateRange(…[, "GMT"]), timeRange(…[, "GMT"]): whether the
/// local time (UTC when the last argument is "GMT") of `clock` lies in the range the arguments
/// give; malformed arguments give false. Weekday and date ranges include both ends and wrap
/// (FRI to MON, 25 to 5, DEC to FEB; years never wrap). A time range runs from its start up to,
/// not including, its end (timeRange(8, 17): 08:00:00 to 16:59:59), wraps past midnight, and is
/// the one hour, minute or second given when start and end are equal.
bool WeekdayRange(const std::vector<PacValue>& args, const PacClock& clock);
bool DateRange(const std::vector<PacValue>& args, const PacClock& clock);
bool TimeRange(const std::vector<PacValue>& args, const PacClock& clock);

/// isPlainHostName: no dot in `host`.
bool IsPlainHostName(std::string_view host);
/// dnsDomainIs: `host` ends with `domain` (ASCII letters compared without case).
bool DnsDomainIs(std::string_view host, std::string_view domain);
/// localHostOrDomainIs: `host` is `hostdom`, or `host` has no dot and is `hostdom`'s first label.
bool LocalHostOrDomainIs(std::string_view host, std::string_view hostdom);
/// dnsDomainLevels: the number of dots in `host`.
int DnsDomainLevels(std::string_view host);

/// shExpMatch: whether all of `text` matches `pattern`, where "*" stands for any run of bytes
/// (none too) and "?" for any one byte; every other byte stands for itself. Time and memory
/// grow with the product of the two lengths at worst, never exponentially.
bool ShellExpressionMatch(std::string_view text, std::string_view pattern);

/// A dotted-quad IPv4 address (four decimal numbers 0 to 255) as a 32-bit number, most
/// significant byte first.
std::optional<std::uint32_t> ParseIpv4(std::string_view text);

/// An IPv4 or IPv6 address in its 16-byte form (IPv4 as ::ffff:a.b.c.d) and which it was.
struct IpAddress {
    std::array<std::uint8_t, 16> bytes{};
    bool v4 = false;
};
std::optional<IpAddress> ParseIpAddress(std::string_view text);

/// isInNet's test, once the host is an address: `address` and `pattern` agree on `mask`'s bits.
/// Nullopt when one of the three is no dotted quad.
std::optional<bool> InNet(std::string_view address, std::string_view pattern,
                          std::string_view mask);

/// isInNetEx's test: `address` lies in `prefix` ("10.1.0.0/16", "2001:db8::/32"; a bare address
/// is the whole length). Nullopt when either is malformed; false across families.
std::optional<bool> InPrefix(std::string_view address, std::string_view prefix);

/// sortIpAddressList: the ";"-separated addresses of `list` (blanks around each ignored),
/// IPv6 first then IPv4, each family in ascending numeric order, joined by ";". The empty text
/// when the list is empty or holds anything that is not an address.
std::string SortIpAddressList(std::string_view list);

/// The first IPv4 address of `addresses` (as a name lookup gave them), or nullopt.
std::optional<std::string> FirstIpv4(const std::vector<std::string>& addresses);

}  // namespace kestrun::netproxy::pac
