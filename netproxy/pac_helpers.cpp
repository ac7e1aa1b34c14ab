#include "netproxy/pac_helpers.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

#include "common/text.h"

namespace kestrun::netproxy::pac {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

/// The integer an argument stands for: a whole number, or a text of digits.
std::optional<std::int64_t> integerOf(const PacValue& value) {
    if (value.isNumber) {
        if (!std::isfinite(value.number) || value.number != std::floor(value.number) ||
            std::fabs(value.number) > 1e15) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(value.number);
    }
    std::string_view text = TrimAsciiSpace(value.text);
    if (!IsAllDigits(text) || text.size() > 15) return std::nullopt;
    std::int64_t n = 0;
    for (char c : text) n = n * 10 + (c - '0');
    return n;
}

/// The index in `names` of `value`'s text, compared without ASCII case; -1 when none.
template <size_t N>
int indexOfName(const PacValue& value, const std::array<const char*, N>& names) {
    if (value.isNumber) return -1;
    for (size_t i = 0; i < N; ++i) {
        if (EqualsIgnoringAsciiCase(value.text, names[i])) return static_cast<int>(i);
    }
    return -1;
}

constexpr std::array<const char*, 7> kWeekdays{"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
constexpr std::array<const char*, 12> kMonths{"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                              "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

/// The arguments without a final "GMT", and the calendar time they are about.
struct TimedArgs {
    std::vector<PacValue> args;
    CivilTime at;
};

TimedArgs splitTimeZone(const std::vector<PacValue>& args, const PacClock& clock) {
    bool gmt =
        !args.empty() && !args.back().isNumber && EqualsIgnoringAsciiCase(args.back().text, "GMT");
    TimedArgs out{std::vector<PacValue>(args.begin(), args.end() - (gmt ? 1 : 0)), {}};
    out.at = CivilTimeAt(clock.now + (gmt ? 0 : clock.utcOffset));
    return out;
}

/// `x` within [start, end], both included; past the top of the cycle when start > end.
bool inWrappingRange(std::int64_t x, std::int64_t start, std::int64_t end) {
    return start <= end ? (start <= x && x <= end) : (x >= start || x <= end);
}

bool copyAddress(std::string_view text, IpAddress& out) {
    char buffer[INET6_ADDRSTRLEN + 1];
    if (text.empty() || text.size() >= sizeof buffer) return false;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return ::inet_pton(AF_INET6, buffer, out.bytes.data()) == 1;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

CivilTime CivilTimeAt(std::int64_t seconds) {
    std::int64_t days = floorDiv(seconds, kSecondsPerDay);
    std::int64_t ofDay = seconds - days * kSecondsPerDay;
    // Days since 0000-03-01, counted in 400-year eras of 146097 days: a year then ends with
    // February, whose leap day falls last.
    std::int64_t z = days + 719468;
    std::int64_t era = floorDiv(z, 146097);
    std::int64_t dayOfEra = z - era * 146097;
    std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    CivilTime t{};
    t.day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    t.month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
    t.year = yearOfEra + era * 400 + (t.month <= 2 ? 1 : 0);
    t.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    t.hour = static_cast<int>(ofDay / 3600);
    t.minute = static_cast<int>(ofDay / 60 % 60);
    t.second = static_cast<int>(ofDay % 60);
    return t;
}

bool WeekdayRange(const std::vector<PacValue>& args, const PacClock& clock) {
    TimedArgs timed = splitTimeZone(args, clock);
    if (timed.args.empty() || timed.args.size() > 2) return false;
    int first = indexOfName(timed.args[0], kWeekdays);
    int last = timed.args.size() == 2 ? indexOfName(timed.args[1], kWeekdays) : first;
    if (first < 0 || last < 0) return false;
    return inWrappingRange(timed.at.weekday, first, last);
}

bool DateRange(const std::vector<PacValue>& args, const PacClock& clock) {
    TimedArgs timed = splitTimeZone(args, clock);
    // Each argument is a day of the month (1 to 31), a month name or a year (32 and up).
    std::string kinds;
    std::vector<std::int64_t> values;
    for (const PacValue& arg : timed.args) {
        if (int month = indexOfName(arg, kMonths); month >= 0) {
            kinds += 'M';
            values.push_back(month + 1);
        } else if (std::optional<std::int64_t> n = integerOf(arg); n && *n >= 1) {
            kinds += *n <= 31 ? 'D' : 'Y';
            values.push_back(*n);
        } else {
            return false;
        }
    }
    const CivilTime& at = timed.at;
    auto valueOf = [&at](char kind) {
        return kind == 'D' ? std::int64_t{at.day} : kind == 'M' ? at.month : at.year;
    };
    if (kinds == "D" || kinds == "M" || kinds == "Y") return valueOf(kinds[0]) == values[0];
    if (kinds == "DD" || kinds == "MM") {
        return inWrappingRange(valueOf(kinds[0]), values[0], values[1]);
    }
    if (kinds == "YY") return values[0] <= at.year && at.year <= values[1];
    if (kinds == "DMDM") {
        return inWrappingRange(at.month * 100 + at.day, values[1] * 100 + values[0],
                               values[3] * 100 + values[2]);
    }
    // With the year given the range is a stretch of the calendar: no wrapping.
    if (kinds == "MYMY") {
        std::int64_t x = at.year * 12 + at.month;
        return values[1] * 12 + values[0] <= x && x <= values[3] * 12 + values[2];
    }
    if (kinds == "DMYDMY") {
        auto key = [](std::int64_t y, std::int64_t m, std::int64_t d) {
            return std::tuple{y, m, d};
        };
        auto x = key(at.year, at.month, at.day);
        return key(values[2], values[1], values[0]) <= x &&
               x <= key(values[5], values[4], values[3]);
    }
    return false;
}

bool TimeRange(const std::vector<PacValue>& args, const PacClock& clock) {
    TimedArgs timed = splitTimeZone(args, clock);
    size_t count = timed.args.size();
    if (count != 1 && count != 2 && count != 4 && count != 6) return false;
    std::vector<std::int64_t> n;
    for (size_t i = 0; i < count; ++i) {
        std::optional<std::int64_t> value = integerOf(timed.args[i]);
        // Hours first in each half; minutes and seconds after them.
        bool hour = count <= 2 || i % (count / 2) == 0;
        if (!value || *value < 0 || *value > (hour ? 23 : 59)) return false;
        n.push_back(*value);
    }
    // Start and end as seconds of the day, and the length of the unit the form counts in.
    std::int64_t start, end, unit;
    if (count <= 2) {
        start = n[0] * 3600;
        end = n[count - 1] * 3600;
        unit = 3600;
    } else if (count == 4) {
        start = n[0] * 3600 + n[1] * 60;
        end = n[2] * 3600 + n[3] * 60;
        unit = 60;
    } else {
        start = n[0] * 3600 + n[1] * 60 + n[2];
        end = n[3] * 3600 + n[4] * 60 + n[5];
        unit = 1;
    }
    std::int64_t x = timed.at.hour * 3600 + timed.at.minute * 60 + timed.at.second;
    if (start == end) return start <= x && x < start + unit;
    return start < end ? (start <= x && x < end) : (x >= start || x < end);
}

bool IsPlainHostName(std::string_view host) {
    return host.find('.') == std::string_view::npos;
}

bool DnsDomainIs(std::string_view host, std::string_view domain) {
    return host.size() >= domain.size() &&
           EqualsIgnoringAsciiCase(host.substr(host.size() - domain.size()), domain);
}

bool LocalHostOrDomainIs(std::string_view host, std::string_view hostdom) {
    if (EqualsIgnoringAsciiCase(host, hostdom)) return true;
    return !host.empty() && IsPlainHostName(host) && hostdom.size() > host.size() &&
           hostdom[host.size()] == '.' && startsWithIgnoringCase(hostdom, host);
}

int DnsDomainLevels(std::string_view host) {
    return static_cast<int>(std::count(host.begin(), host.end(), '.'));
}

bool ShellExpressionMatch(std::string_view text, std::string_view pattern) {
    // Greedy with one step back: on a mismatch the last "*" takes one more byte. Each such
    // step moves that star's start forward, so the work is at most text × pattern.
    size_t t = 0, p = 0;
    size_t star = std::string_view::npos, starText = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            starText = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++t;
            ++p;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++starText;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::optional<std::uint32_t> ParseIpv4(std::string_view text) {
    std::vector<std::string_view> parts = Split(text, '.');
    if (parts.size() != 4) return std::nullopt;
    std::uint32_t address = 0;
    for (std::string_view part : parts) {
        if (!IsAllDigits(part) || part.size() > 3) return std::nullopt;
        std::uint32_t value = 0;
        for (char c : part) value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 255) return std::nullopt;
        address = address << 8 | value;
    }
    return address;
}

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
    IpAddress out;
    if (std::optional<std::uint32_t> v4 = ParseIpv4(text)) {
        out.v4 = true;
        out.bytes[10] = out.bytes[11] = 0xff;
        for (int i = 0; i < 4; ++i)
            out.bytes[12 + i] = static_cast<std::uint8_t>(*v4 >> (24 - 8 * i));
        return out;
    }
    if (text.find(':') == std::string_view::npos || !copyAddress(text, out)) return std::nullopt;
    return out;
}

std::optional<bool> InNet(std::string_view address, std::string_view pattern,
                          std::string_view mask) {
    std::optional<std::uint32_t> a = ParseIpv4(address), p = ParseIpv4(pattern),
                                 m = ParseIpv4(mask);
    if (!a || !p || !m) return std::nullopt;
    return (*a & *m) == (*p & *m);
}

std::optional<bool> InPrefix(std::string_view address, std::string_view prefix) {
    size_t slash = prefix.find('/');
    std::optional<IpAddress> a = ParseIpAddress(address);
    std::optional<IpAddress> net = ParseIpAddress(prefix.substr(0, slash));
    if (!a || !net) return std::nullopt;
    int width = net->v4 ? 32 : 128;
    int bits = width;
    if (slash != std::string_view::npos) {
        std::string_view length = prefix.substr(slash + 1);
        if (!IsAllDigits(length) || length.size() > 3) return std::nullopt;
        bits = 0;
        for (char c : length) bits = bits * 10 + (c - '0');
        if (bits > width) return std::nullopt;
    }
    if (a->v4 != net->v4) return false;
    int first = net->v4 ? 96 : 0;  // an IPv4 address sits in the last 32 bits
    for (int i = first; i < first + bits; ++i) {
        int mask = 0x80 >> (i % 8);
        if ((a->bytes[i / 8] & mask) != (net->bytes[i / 8] & mask)) return false;
    }
    return true;
}

std::string SortIpAddressList(std::string_view list) {
    std::vector<std::pair<IpAddress, std::string_view>> addresses;
    for (std::string_view piece : Split(list, ';')) {
        piece = TrimAsciiSpace(piece);
        if (piece.empty()) continue;
        std::optional<IpAddress> address = ParseIpAddress(piece);
        if (!address) return {};
        addresses.emplace_back(*address, piece);
    }
    std::stable_sort(addresses.begin(), addresses.end(), [](const auto& x, const auto& y) {
        return std::tie(x.first.v4, x.first.bytes) < std::tie(y.first.v4, y.first.bytes);
    });
    std::string out;
    for (const auto& [address, text] : addresses) {
        if (!out.empty()) out += ';';
        out += text;
    }
    return out;
}

std::optional<std::string> FirstIpv4(const std::vector<std::string>& addresses) {
    for (const std::string& address : addresses) {
        if (ParseIpv4(address)) return address;
    }
    return std::nullopt;
}

}  // namespace kestrun::netproxy::pac
