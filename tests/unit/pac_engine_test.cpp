// The script engine in this process: each helper function as a script calls it, with the clock
// and the name lookups pinned; what a broken or hostile script gives back.

#include "netproxy/pac_engine.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/unit/case_name.h"

namespace kestrun::netproxy {
namespace {

using pac::PacClock;

// Friday 2024-03-15 14:30:45 UTC; local time two hours ahead: 16:30:45.
constexpr PacClock kFridayAfternoon{1710513045, 2 * 3600};
// Friday 2024-03-15 23:30:00 UTC; local time Saturday 2024-03-16 01:30:00.
constexpr PacClock kFridayNightUtc{1710545400, 2 * 3600};
// Tuesday 2024-12-31 23:59:59 UTC, local time five hours behind: 18:59:59 the same day.
constexpr PacClock kNewYearsEve{1735689599, -5 * 3600};

/// The names the fake resolver knows.
const std::map<std::string, std::vector<std::string>> kNames{
    {"intranet.example", {"10.1.2.3"}},
    {"dual.example", {"2001:db8::7", "192.0.2.7"}},
    {"v6only.example", {"2001:db8::9"}},
};

struct Recorder {
    std::vector<std::string> lookups;
    std::vector<std::string> alerts;
};

PacEngineSetup setupFor(Recorder& recorder, PacHostFacts facts = {}) {
    PacEngineSetup setup;
    setup.facts = std::move(facts);
    setup.resolve = [&recorder](const std::string& host) {
        recorder.lookups.push_back(host);
        auto found = kNames.find(host);
        return found == kNames.end() ? std::vector<std::string>{} : found->second;
    };
    setup.alert = [&recorder](std::string_view text) { recorder.alerts.emplace_back(text); };
    return setup;
}

const PacHostFacts kFacts{.myIpAddress = "192.168.1.20",
                          .myAddresses = {"192.168.1.20", "fe80::1c2b:3cff:fe4d:5e6f"}};

/// What `expression` gives in a script, as text, at `clock`.
std::string evaluate(const std::string& expression, const PacClock& clock,
                     const PacHostFacts& facts = kFacts) {
    Recorder recorder;
    PacEngine engine(setupFor(recorder, facts));
    std::string loaded =
        engine.Load("function FindProxyForURL(url, host) { return String(" + expression + "); }");
    if (!loaded.empty()) return "load error: " + loaded;
    PacAnswer answer = engine.Find("https://example.com/", "example.com", clock);
    return answer.error.empty() ? answer.answer : "error: " + answer.error;
}

struct HelperCase : NamedCase {
    const char* expression;
    PacClock clock;
    const char* expected;
};

class PacHelperTest : public testing::TestWithParam<HelperCase> {};

TEST_P(PacHelperTest, GivesWhatItsDescriptionSays) {
    EXPECT_EQ(evaluate(GetParam().expression, GetParam().clock), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    WeekdayRange, PacHelperTest,
    testing::Values(
        // name, expression, clock, expected
        HelperCase{"OneDay", "weekdayRange('FRI')", kFridayAfternoon, "true"},
        HelperCase{"OtherDay", "weekdayRange('SAT')", kFridayAfternoon, "false"},
        HelperCase{"LowerCaseName", "weekdayRange('fri')", kFridayAfternoon, "true"},
        HelperCase{"RangeHolding", "weekdayRange('MON', 'FRI')", kFridayAfternoon, "true"},
        HelperCase{"RangeEndingBefore", "weekdayRange('MON', 'THU')", kFridayAfternoon, "false"},
        HelperCase{"WrappingRangeHolding", "weekdayRange('FRI', 'MON')", kFridayAfternoon, "true"},
        HelperCase{
            "WrappingRangeSkipping", "weekdayRange('SAT', 'THU')", kFridayAfternoon, "false"},
        HelperCase{"LocalDayAfterUtc", "weekdayRange('SAT')", kFridayNightUtc, "true"},
        HelperCase{"GmtDay", "weekdayRange('FRI', 'GMT')", kFridayNightUtc, "true"},
        HelperCase{"GmtRange", "weekdayRange('SAT', 'SUN', 'GMT')", kFridayNightUtc, "false"},
        HelperCase{"UnknownName", "weekdayRange('FUN')", kFridayAfternoon, "false"},
        HelperCase{"NoArgument", "weekdayRange()", kFridayAfternoon, "false"},
        HelperCase{"NumberForDay", "weekdayRange(5)", kFridayAfternoon, "false"}),
    CaseName());

INSTANTIATE_TEST_SUITE_P(
    DateRange, PacHelperTest,
    testing::Values(
        HelperCase{"Day", "dateRange(15)", kFridayAfternoon, "true"},
        HelperCase{"DayAsText", "dateRange('15')", kFridayAfternoon, "true"},
        HelperCase{"OtherDay", "dateRange(14)", kFridayAfternoon, "false"},
        HelperCase{"DayRange", "dateRange(10, 20)", kFridayAfternoon, "true"},
        HelperCase{"DayRangeBefore", "dateRange(1, 14)", kFridayAfternoon, "false"},
        HelperCase{"DayRangeWrapping", "dateRange(25, 15)", kFridayAfternoon, "true"},
        HelperCase{"DayRangeWrappingPast", "dateRange(16, 14)", kFridayAfternoon, "false"},
        HelperCase{"Month", "dateRange('MAR')", kFridayAfternoon, "true"},
        HelperCase{"MonthRangeBefore", "dateRange('JAN', 'FEB')", kFridayAfternoon, "false"},
        HelperCase{"MonthRangeWrapping", "dateRange('NOV', 'MAR')", kFridayAfternoon, "true"},
        HelperCase{"Year", "dateRange(2024)", kFridayAfternoon, "true"},
        HelperCase{"YearRangeBefore", "dateRange(2020, 2023)", kFridayAfternoon, "false"},
        HelperCase{"YearRangeHolding", "dateRange(2023, 2025)", kFridayAfternoon, "true"},
        HelperCase{"YearsNeverWrap", "dateRange(2025, 2023)", kFridayAfternoon, "false"},
        HelperCase{"DayMonthOneDay", "dateRange(15, 'MAR', 15, 'MAR')", kFridayAfternoon, "true"},
        HelperCase{"DayMonthLater", "dateRange(1, 'APR', 30, 'SEP')", kFridayAfternoon, "false"},
        HelperCase{"DayMonthWrapping", "dateRange(1, 'DEC', 20, 'MAR')", kFridayAfternoon, "true"},
        HelperCase{"DayMonthWrappingEndsBefore",
                   "dateRange(1, 'DEC', 14, 'MAR')",
                   kFridayAfternoon,
                   "false"},
        HelperCase{"MonthYear", "dateRange('FEB', 2024, 'APR', 2024)", kFridayAfternoon, "true"},
        HelperCase{"MonthYearAcrossYears",
                   "dateRange('NOV', 2023, 'MAR', 2024)",
                   kFridayAfternoon,
                   "true"},
        HelperCase{
            "MonthYearReversed", "dateRange('APR', 2024, 'FEB', 2024)", kFridayAfternoon, "false"},
        HelperCase{
            "FullDates", "dateRange(14, 'MAR', 2024, 16, 'MAR', 2024)", kFridayAfternoon, "true"},
        HelperCase{"FullDatesLater",
                   "dateRange(16, 'MAR', 2024, 20, 'MAR', 2024)",
                   kFridayAfternoon,
                   "false"},
        HelperCase{"LocalDateAfterUtc", "dateRange(16)", kFridayNightUtc, "true"},
        HelperCase{"GmtDate", "dateRange(15, 'GMT')", kFridayNightUtc, "true"},
        HelperCase{"GmtDateNotLocal", "dateRange(16, 'GMT')", kFridayNightUtc, "false"},
        HelperCase{"LocalYearBehindUtc", "dateRange(2024)", kNewYearsEve, "true"},
        HelperCase{"GmtYearAhead", "dateRange(2025, 'GMT')", kNewYearsEve, "false"},
        HelperCase{"ZeroIsNoDay", "dateRange(0)", kFridayAfternoon, "false"},
        HelperCase{"UnknownMonth", "dateRange('MAY', 'FOO')", kFridayAfternoon, "false"},
        HelperCase{"ThreeArguments", "dateRange(1, 'MAR', 20)", kFridayAfternoon, "false"},
        HelperCase{"FractionalDay", "dateRange(15.5)", kFridayAfternoon, "false"}),
    CaseName());

INSTANTIATE_TEST_SUITE_P(
    TimeRange, PacHelperTest,
    testing::Values(
        // Local time 16:30:45 (kFridayAfternoon), 01:30:00 (kFridayNightUtc).
        HelperCase{"Hour", "timeRange(16)", kFridayAfternoon, "true"},
        HelperCase{"OtherHour", "timeRange(17)", kFridayAfternoon, "false"},
        HelperCase{"HourRange", "timeRange(9, 17)", kFridayAfternoon, "true"},
        HelperCase{"HourRangeEndsAtItsEnd", "timeRange(8, 16)", kFridayAfternoon, "false"},
        HelperCase{"HourRangeSameHour", "timeRange(16, 16)", kFridayAfternoon, "true"},
        HelperCase{"OvernightAfternoon", "timeRange(22, 6)", kFridayAfternoon, "false"},
        HelperCase{"OvernightAtNight", "timeRange(22, 6)", kFridayNightUtc, "true"},
        HelperCase{"Minutes", "timeRange(16, 30, 16, 31)", kFridayAfternoon, "true"},
        HelperCase{"MinutesBefore", "timeRange(16, 0, 16, 30)", kFridayAfternoon, "false"},
        HelperCase{"MinutesWrapping", "timeRange(23, 45, 1, 31)", kFridayNightUtc, "true"},
        HelperCase{"Seconds", "timeRange(16, 30, 45, 16, 30, 46)", kFridayAfternoon, "true"},
        HelperCase{"SecondsAfter", "timeRange(16, 30, 46, 17, 0, 0)", kFridayAfternoon, "false"},
        HelperCase{"GmtHour", "timeRange(14, 'GMT')", kFridayAfternoon, "true"},
        HelperCase{"GmtIsNotLocal", "timeRange(16, 'GMT')", kFridayAfternoon, "false"},
        HelperCase{"HoursAsText", "timeRange('9', '17')", kFridayAfternoon, "true"},
        HelperCase{"HourOutOfRange", "timeRange(24)", kFridayAfternoon, "false"},
        HelperCase{"MinuteOutOfRange", "timeRange(16, 60, 17, 0)", kFridayAfternoon, "false"},
        HelperCase{"ThreeArguments", "timeRange(1, 2, 3)", kFridayAfternoon, "false"},
        HelperCase{"NoArgument", "timeRange()", kFridayAfternoon, "false"}),
    CaseName());

INSTANTIATE_TEST_SUITE_P(
    HostNames, PacHelperTest,
    testing::Values(
        HelperCase{"PlainName", "isPlainHostName('www')", {}, "true"},
        HelperCase{"DottedName", "isPlainHostName('www.example.com')", {}, "false"},
        HelperCase{"DomainIs", "dnsDomainIs('www.example.com', '.example.com')", {}, "true"},
        HelperCase{"DomainIsNotPlainName", "dnsDomainIs('www', '.example.com')", {}, "false"},
        HelperCase{
            "DomainIsIgnoresCase", "dnsDomainIs('www.Example.COM', '.example.com')", {}, "true"},
        HelperCase{
            "DomainIsNeedsTheDot", "dnsDomainIs('example.com', '.example.com')", {}, "false"},
        HelperCase{
            "LocalExact", "localHostOrDomainIs('www.example.com', 'www.example.com')", {}, "true"},
        HelperCase{"LocalUnqualified", "localHostOrDomainIs('www', 'www.example.com')", {}, "true"},
        HelperCase{"LocalOtherDomain",
                   "localHostOrDomainIs('www.other.com', 'www.example.com')",
                   {},
                   "false"},
        HelperCase{"LocalOtherHost",
                   "localHostOrDomainIs('home.example.com', 'www.example.com')",
                   {},
                   "false"},
        HelperCase{
            "LocalPrefixOfLabel", "localHostOrDomainIs('ww', 'www.example.com')", {}, "false"},
        HelperCase{"LevelsNone", "dnsDomainLevels('www')", {}, "0"},
        HelperCase{"LevelsTwo", "dnsDomainLevels('www.example.com')", {}, "2"},
        HelperCase{"LevelsEmpty", "dnsDomainLevels('')", {}, "0"}),
    CaseName());

INSTANTIATE_TEST_SUITE_P(
    ShExpMatch, PacHelperTest,
    testing::Values(
        HelperCase{"StarsAroundDomain",
                   "shExpMatch('http://a.example.com/x', '*.example.com/*')",
                   {},
                   "true"},
        HelperCase{"StarMatchesNothing", "shExpMatch('ab', 'a*b')", {}, "true"},
        HelperCase{"QuestionOneByte", "shExpMatch('abc', 'a?c')", {}, "true"},
        HelperCase{"QuestionNeedsAByte", "shExpMatch('ac', 'a?c')", {}, "false"},
        HelperCase{"StarAlone", "shExpMatch('anything at all', '*')", {}, "true"},
        HelperCase{"EmptyAgainstStar", "shExpMatch('', '*')", {}, "true"},
        HelperCase{"EmptyAgainstQuestion", "shExpMatch('', '?')", {}, "false"},
        HelperCase{"WholeTextMustMatch", "shExpMatch('abcd', '*b')", {}, "false"},
        HelperCase{"StarBacksUp", "shExpMatch('aXbXbc', '*b*c')", {}, "true"},
        HelperCase{"LiteralStarInText", "shExpMatch('a*c', 'a*c')", {}, "true"},
        HelperCase{"DotIsLiteral", "shExpMatch('axcom', '*.com')", {}, "false"},
        HelperCase{"CaseCounts", "shExpMatch('a.example.com', '*.EXAMPLE.com')", {}, "false"},
        HelperCase{"RegexSignsAreLiteral", "shExpMatch('a+b', 'a+b')", {}, "true"},
        // Many stars against a long text without a match: quadratic at worst, not exponential.
        HelperCase{"ManyStarsNoMatch",
                   "shExpMatch(new Array(20001).join('a') + 'b', '*a*a*a*a*a*a*a*a*a*a*a*a*c')",
                   {},
                   "false"}),
    CaseName());

INSTANTIATE_TEST_SUITE_P(
    Addresses, PacHelperTest,
    testing::Values(
        HelperCase{"ConvertAddr", "convert_addr('10.1.2.3')", {}, "167838211"},
        HelperCase{"ConvertAddrTop", "convert_addr('255.255.255.255')", {}, "4294967295"},
        HelperCase{"ConvertAddrMalformed", "convert_addr('1.2.3')", {}, "0"},
        HelperCase{"InNetLiteral", "isInNet('10.1.2.3', '10.1.0.0', '255.255.0.0')", {}, "true"},
        HelperCase{"InNetOtherNet", "isInNet('10.2.2.3', '10.1.0.0', '255.255.0.0')", {}, "false"},
        HelperCase{"InNetResolvesName",
                   "isInNet('intranet.example', '10.1.0.0', '255.255.0.0')",
                   {},
                   "true"},
        HelperCase{
            "InNetUnknownName", "isInNet('unknown.example', '0.0.0.0', '0.0.0.0')", {}, "false"},
        HelperCase{
            "InNetIpv6OnlyName", "isInNet('v6only.example', '0.0.0.0', '0.0.0.0')", {}, "false"},
        HelperCase{
            "InNetMalformedMask", "isInNet('10.1.2.3', '10.1.0.0', '255.255.0')", {}, "false"},
        HelperCase{
            "InNetHostMask", "isInNet('10.1.2.3', '10.1.2.3', '255.255.255.255')", {}, "true"},
        HelperCase{"ResolveName", "dnsResolve('intranet.example')", {}, "10.1.2.3"},
        HelperCase{"ResolveFirstIpv4", "dnsResolve('dual.example')", {}, "192.0.2.7"},
        HelperCase{"ResolveIpv6Only", "dnsResolve('v6only.example')", {}, "null"},
        HelperCase{"ResolveUnknown", "dnsResolve('unknown.example')", {}, "null"},
        HelperCase{"ResolveLiteral", "dnsResolve('10.9.9.9')", {}, "10.9.9.9"},
        HelperCase{"ResolvableDual", "isResolvable('dual.example')", {}, "true"},
        HelperCase{"ResolvableIpv6Only", "isResolvable('v6only.example')", {}, "false"},
        HelperCase{"ResolvableUnknown", "isResolvable('unknown.example')", {}, "false"},
        HelperCase{"MyAddress", "myIpAddress()", {}, "192.168.1.20"},
        HelperCase{"MyAddresses", "myIpAddressEx()", {}, "192.168.1.20;fe80::1c2b:3cff:fe4d:5e6f"},
        HelperCase{"ResolveExAll", "dnsResolveEx('dual.example')", {}, "2001:db8::7;192.0.2.7"},
        HelperCase{"ResolveExUnknown", "dnsResolveEx('unknown.example')", {}, ""},
        HelperCase{"ResolvableExIpv6Only", "isResolvableEx('v6only.example')", {}, "true"},
        HelperCase{"ResolvableExUnknown", "isResolvableEx('unknown.example')", {}, "false"},
        HelperCase{"InNetExPrefix", "isInNetEx('192.0.2.7', '192.0.2.0/24')", {}, "true"},
        HelperCase{"InNetExOutside", "isInNetEx('192.0.3.7', '192.0.2.0/24')", {}, "false"},
        HelperCase{"InNetExOddPrefix", "isInNetEx('10.1.2.3', '10.0.0.0/15')", {}, "true"},
        HelperCase{"InNetExOddPrefixOutside", "isInNetEx('10.2.2.3', '10.0.0.0/15')", {}, "false"},
        HelperCase{"InNetExZeroPrefix", "isInNetEx('10.1.2.3', '0.0.0.0/0')", {}, "true"},
        HelperCase{"InNetExIpv6OfName", "isInNetEx('dual.example', '2001:db8::/32')", {}, "true"},
        HelperCase{"InNetExIpv4OfName", "isInNetEx('dual.example', '192.0.2.0/28')", {}, "true"},
        HelperCase{
            "InNetExNameOutside", "isInNetEx('dual.example', '198.51.100.0/24')", {}, "false"},
        HelperCase{"InNetExBareAddress", "isInNetEx('2001:db8::7', '2001:db8::7')", {}, "true"},
        HelperCase{"InNetExAcrossFamilies", "isInNetEx('10.1.2.3', '::/0')", {}, "false"},
        HelperCase{"InNetExPrefixTooLong", "isInNetEx('10.1.2.3', '10.1.2.3/33')", {}, "false"},
        HelperCase{"InNetExMalformed", "isInNetEx('10.1.2.3', '10.1.2/8')", {}, "false"},
        HelperCase{"SortMixed",
                   "sortIpAddressList('10.0.0.2;10.0.0.10;2001:db8::1;10.0.0.1')",
                   {},
                   "2001:db8::1;10.0.0.1;10.0.0.2;10.0.0.10"},
        HelperCase{"SortIpv6Numerically",
                   "sortIpAddressList('2001:db8::10;2001:db8::2;::1')",
                   {},
                   "::1;2001:db8::2;2001:db8::10"},
        HelperCase{"SortTrimsBlanks", "sortIpAddressList(' 10.0.0.2 ; ::1 ')", {}, "::1;10.0.0.2"},
        HelperCase{"SortRefusesNonsense", "sortIpAddressList('10.0.0.1;nonsense')", {}, ""},
        HelperCase{"SortEmpty", "sortIpAddressList('')", {}, ""},
        HelperCase{"ClientVersion", "getClientVersion()", {}, "1.0"}),
    CaseName());

TEST(PacHelpers, MyIpAddressWithoutAKnownAddressIsLoopback) {
    EXPECT_EQ(evaluate("myIpAddress() + ' ' + myIpAddressEx()", {}, PacHostFacts{}),
              "127.0.0.1 127.0.0.1");
}

TEST(PacHelpers, TheLegacyAndExNamesAreTheSameFunctions) {
    EXPECT_EQ(evaluate("myIPAddress === myIpAddress && myIPAddressEx === myIpAddressEx", {}),
              "true");
}

TEST(PacHelpers, NameLookupsGoToTheResolverOnlyForNames) {
    Recorder recorder;
    PacEngine engine(setupFor(recorder, kFacts));
    ASSERT_EQ(engine.Load("function FindProxyForURL(u, h) {"
                          "  return [dnsResolve('10.0.0.1'), dnsResolve('intranet.example'),"
                          "          isInNetEx('2001:db8::1', '::/0'), dnsResolveEx(h)].join();"
                          "}"),
              "");
    PacAnswer answer = engine.Find("https://dual.example/", "dual.example", {});
    EXPECT_EQ(answer.error, "");
    EXPECT_EQ(answer.answer, "10.0.0.1,10.1.2.3,true,2001:db8::7;192.0.2.7");
    EXPECT_EQ(recorder.lookups, (std::vector<std::string>{"intranet.example", "dual.example"}));
}

TEST(PacHelpers, AlertHandsTheTextOn) {
    Recorder recorder;
    PacEngine engine(setupFor(recorder, kFacts));
    ASSERT_EQ(engine.Load("alert('loading'); function FindProxyForURL(u, h) {"
                          " alert('asked for ' + h); alert({toString: function() {return 7;}});"
                          " return 'DIRECT'; }"),
              "");
    EXPECT_EQ(engine.Find("http://a.example/", "a.example", {}).answer, "DIRECT");
    EXPECT_EQ(recorder.alerts, (std::vector<std::string>{"loading", "asked for a.example", "7"}));
}

// ---- Scripts and their answers ---------------------------------------------------------

struct ScriptCase : NamedCase {
    std::string script;
    std::string loadError;  ///< what Load gives
    std::string answer;     ///< Find's answer when it loaded
    std::string findError;  ///< Find's error when it loaded
};

class PacScriptTest : public testing::TestWithParam<ScriptCase> {};

TEST_P(PacScriptTest, LoadsAndAnswers) {
    Recorder recorder;
    PacEngine engine(setupFor(recorder, kFacts));
    ASSERT_EQ(engine.startError(), "");
    EXPECT_EQ(engine.Load(GetParam().script), GetParam().loadError);
    if (!GetParam().loadError.empty()) return;
    PacAnswer answer = engine.Find("https://www.example.com/", "www.example.com", {});
    EXPECT_EQ(answer.answer, GetParam().answer);
    EXPECT_EQ(answer.error, GetParam().findError);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PacScriptTest,
    testing::Values(
        // name, script, load error, answer, find error
        ScriptCase{"Answer",
                   "function FindProxyForURL(url, host) { return 'PROXY p:3128'; }",
                   "",
                   "PROXY p:3128",
                   ""},
        ScriptCase{"SeesUrlAndHost",
                   "function FindProxyForURL(url, host) { return url + '|' + host; }",
                   "",
                   "https://www.example.com/|www.example.com",
                   ""},
        ScriptCase{"ExPreferred",
                   "function FindProxyForURL(u, h) { return 'PLAIN'; }\n"
                   "function FindProxyForURLEx(u, h) { return 'EX ' + h; }",
                   "",
                   "EX www.example.com",
                   ""},
        ScriptCase{
            "ExAlone", "function FindProxyForURLEx(u, h) { return 'DIRECT'; }", "", "DIRECT", ""},
        ScriptCase{"EmptyAnswer", "function FindProxyForURL(u, h) { return ''; }", "", "", ""},
        ScriptCase{"SyntaxErrorWithLine",
                   "function FindProxyForURL(url, host) {\n  var x = 1;\n  return (;\n}",
                   "SyntaxError: empty expression not allowed (line 3)",
                   "",
                   ""},
        ScriptCase{"NoFunction",
                   "var FindProxy = 1;",
                   "the script defines no FindProxyForURL function",
                   "",
                   ""},
        ScriptCase{"NotAFunction",
                   "var FindProxyForURL = 'DIRECT';",
                   "the script defines no FindProxyForURL function",
                   "",
                   ""},
        ScriptCase{"ThrowAtTopLevel",
                   "\nthrow new Error('no network here');",
                   "Error: no network here (line 2)",
                   "",
                   ""},
        ScriptCase{"ThrowsText", "throw 'plain text';", "uncaught: plain text", "", ""},
        ScriptCase{"ThrowInFind",
                   "function FindProxyForURL(u, h) {\n  throw new TypeError('bad host');\n}",
                   "",
                   "",
                   "TypeError: bad host (line 2)"},
        ScriptCase{"UndefinedName",
                   "function FindProxyForURL(u, h) {\n\n  return missingHelper(h);\n}",
                   "",
                   "",
                   "ReferenceError: identifier 'missingHelper' undefined (line 3)"},
        ScriptCase{"ReturnsNothing",
                   "function FindProxyForURL(u, h) { }",
                   "",
                   "",
                   "FindProxyForURL returned undefined, not a text"},
        ScriptCase{"ExReturnsNumber",
                   "function FindProxyForURLEx(u, h) { return 3; }",
                   "",
                   "",
                   "FindProxyForURLEx returned a number, not a text"},
        ScriptCase{"AnswerTooLong",
                   "function FindProxyForURL(u, h) { return new Array(70000).join('x'); }",
                   "",
                   "",
                   "FindProxyForURL returned 69999 bytes, more than 65536"},
        ScriptCase{"NoFileOrNetworkObjects",
                   "function FindProxyForURL(u, h) { return [typeof require, typeof print,"
                   " typeof XMLHttpRequest, typeof process].join(); }",
                   "",
                   "undefined,undefined,undefined,undefined",
                   ""}),
    CaseName());

TEST(PacEngine, LoadingAgainStartsFromNothing) {
    Recorder recorder;
    PacEngine engine(setupFor(recorder, kFacts));
    ASSERT_EQ(engine.Load("function FindProxyForURL(u, h) { return 'DIRECT'; }"), "");
    EXPECT_EQ(engine.Load("var unrelated = 1;"), "the script defines no FindProxyForURL function");
    EXPECT_NE(engine.Find("http://a/", "a", {}).error, "");
}

TEST(PacEngine, FindBeforeAnyScriptFails) {
    Recorder recorder;
    PacEngine engine(setupFor(recorder, kFacts));
    PacAnswer answer = engine.Find("http://a/", "a", {});
    EXPECT_EQ(answer.answer, "");
    EXPECT_EQ(answer.error, "the script defines no FindProxyForURL function");
}

TEST(PacEngine, AScriptErrorLeavesTheNextCallWorking) {
    Recorder recorder;
    PacEngine engine(setupFor(recorder, kFacts));
    ASSERT_EQ(engine.Load("function FindProxyForURL(u, h) {"
                          " if (h === 'bad') throw new Error('bad'); return 'DIRECT'; }"),
              "");
    EXPECT_NE(engine.Find("http://bad/", "bad", {}).error, "");
    PacAnswer answer = engine.Find("http://good/", "good", {});
    EXPECT_EQ(answer.error, "");
    EXPECT_EQ(answer.answer, "DIRECT");
}

// ---- The heap's cap -------------------------------------------------------------------

struct BombCase : NamedCase {
    std::string script;
};

class PacMemoryBombTest : public testing::TestWithParam<BombCase> {};

TEST_P(PacMemoryBombTest, EndsAsAScriptErrorWithinTheCap) {
    // A small cap: each bomb reaches it within a few milliseconds of work (the recursion too,
    // before the engine's own call stack limit).
    constexpr std::size_t kCap = std::size_t{512} << 10;
    Recorder recorder;
    PacEngineSetup setup = setupFor(recorder, kFacts);
    setup.heapLimit = kCap;
    PacEngine engine(std::move(setup));
    std::string error = engine.Load(GetParam().script);
    EXPECT_EQ(error.rfind("Error: alloc failed", 0), 0u) << error;
    EXPECT_LE(engine.heapBytes(), kCap);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PacMemoryBombTest,
    testing::Values(BombCase{"DoublingText", "var s = 'x'; while (true) { s = s + s; }"},
                    BombCase{"ManyObjects", "var a = []; while (true) { a.push({n: a.length}); }"},
                    BombCase{"DenseArray", "var a = []; for (var i = 0; i < 1e9; i++) a[i] = i;"},
                    BombCase{"Recursion", "function f(n) { return [n, f(n + 1)]; } f(0);"}),
    CaseName());

TEST(PacEngine, TheDefaultCapIs64MiB) {
    Recorder recorder;
    PacEngine engine(setupFor(recorder, kFacts));
    // Texts of 1 MiB each, kept, until one more does not fit.
    std::string error = engine.Load(
        "var chunk = 'z'; for (var i = 0; i < 20; i++) chunk += chunk;"
        " var kept = []; while (true) kept.push(chunk + kept.length);");
    EXPECT_EQ(error.rfind("Error: alloc failed", 0), 0u) << error;
    EXPECT_GT(engine.heapBytes(), std::size_t{62} << 20);
    EXPECT_LE(engine.heapBytes(), std::size_t{64} << 20);
}

}  // namespace
}  // namespace kestrun::netproxy
