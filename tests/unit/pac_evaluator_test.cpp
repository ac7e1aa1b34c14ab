// The script in its child process: answers over the socket, the time limit, a child that dies,
// the rights and limits the child runs with (read from the parent's side), and its end.

#include "netproxy/pac_evaluator.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "netproxy/pac_engine.h"
#include "tests/unit/case_name.h"

namespace kestrun::netproxy {
namespace {

using namespace std::chrono_literals;

// Friday 2024-03-15 14:30:45 UTC, local time two hours ahead.
constexpr pac::PacClock kPinnedClock{1710513045, 2 * 3600};

struct Started {
    std::unique_ptr<PacEvaluator> evaluator;
    std::string error;
};

/// An evaluator with the clock and the name lookups pinned; alerts go to `alerts`.
Started start(std::chrono::milliseconds limit = 2s, std::vector<std::string>* alerts = nullptr,
              std::size_t heapLimit = PacEvaluatorOptions{}.heapLimit) {
    PacEvaluatorOptions options;
    options.answerLimit = limit;
    options.heapLimit = heapLimit;
    options.clock = [] { return kPinnedClock; };
    options.resolve = [](const std::string& host) {
        return host == "intranet.example" ? std::vector<std::string>{"10.1.2.3"}
                                          : std::vector<std::string>{};
    };
    if (alerts != nullptr) {
        options.alert = [alerts](std::string_view text) { alerts->emplace_back(text); };
    }
    Started started;
    started.evaluator = PacEvaluator::Start(
        PacHostFacts{.myIpAddress = "192.168.1.20"}, started.error, std::move(options));
    return started;
}

struct AnswerCase : NamedCase {
    std::string script;
    std::string url, host;
    std::string answer;
    std::string error;
};

class PacEvaluatorAnswerTest : public testing::TestWithParam<AnswerCase> {};

TEST_P(PacEvaluatorAnswerTest, AnswersFromTheChild) {
    Started started = start();
    ASSERT_NE(started.evaluator, nullptr) << started.error;
    ASSERT_EQ(started.evaluator->Load(GetParam().script), "");
    PacAnswer answer = started.evaluator->Find(GetParam().url, GetParam().host);
    EXPECT_EQ(answer.answer, GetParam().answer);
    EXPECT_EQ(answer.error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PacEvaluatorAnswerTest,
    testing::Values(
        // name, script, url, host, answer, error
        AnswerCase{"UrlAndHost",
                   "function FindProxyForURL(u, h) { return u + ' ' + h; }",
                   "https://pkg.example:8443/",
                   "pkg.example",
                   "https://pkg.example:8443/ pkg.example",
                   ""},
        AnswerCase{"PinnedClockReachesTheChild",
                   "function FindProxyForURL(u, h) {"
                   "  return [weekdayRange('FRI'), timeRange(16), timeRange(14, 'GMT'),"
                   "          dateRange(15, 'MAR', 2024, 15, 'MAR', 2024)].join();"
                   "}",
                   "http://a/",
                   "a",
                   "true,true,true,true",
                   ""},
        AnswerCase{
            "ResolverInTheChild",
            "function FindProxyForURL(u, h) {"
            "  return isInNet(dnsResolve(h), '10.1.0.0', '255.255.0.0') ? 'PROXY p:1' : 'DIRECT';"
            "}",
            "http://intranet.example/",
            "intranet.example",
            "PROXY p:1",
            ""},
        // The script's own Date has the offset the clock gave when the child started.
        AnswerCase{
            "DateHasTheLocalOffset",
            "function FindProxyForURL(u, h) { return String(new Date(0).getTimezoneOffset()); }",
            "http://a/",
            "a",
            "-120",
            ""},
        AnswerCase{"MyAddress",
                   "function FindProxyForURL(u, h) { return myIpAddress(); }",
                   "http://a/",
                   "a",
                   "192.168.1.20",
                   ""},
        AnswerCase{"LongAnswer",
                   "function FindProxyForURL(u, h) { return new Array(60001).join('P'); }",
                   "http://a/",
                   "a",
                   std::string(60000, 'P'),
                   ""},
        AnswerCase{"ErrorWithLine",
                   "function FindProxyForURL(u, h) {\n  return h.nothing.more;\n}",
                   "http://a/",
                   "a",
                   "",
                   "TypeError: cannot read property 'more' of undefined (line 2)"},
        AnswerCase{"MemoryBomb",
                   "function FindProxyForURL(u, h) { var s = 'x'; while (true) s = s + s; }",
                   "http://a/",
                   "a",
                   "",
                   "Error: alloc failed (line 1)"}),
    CaseName());

TEST(PacEvaluator, LoadErrorsComeBackAsText) {
    Started started = start();
    ASSERT_NE(started.evaluator, nullptr) << started.error;
    EXPECT_EQ(started.evaluator->Load("function FindProxyForURL(u, h) {\n\n  return 'a' +;\n}"),
              "SyntaxError: empty expression not allowed (line 3)");
    EXPECT_EQ(started.evaluator->Load("var notIt = 1;"),
              "the script defines no FindProxyForURL function");
    // The child is still there for the next script.
    ASSERT_EQ(started.evaluator->Load("function FindProxyForURL(u, h) { return 'DIRECT'; }"), "");
    EXPECT_EQ(started.evaluator->Find("http://a/", "a").answer, "DIRECT");
}

TEST(PacEvaluator, AlertsArriveInOrderBeforeTheAnswer) {
    std::vector<std::string> alerts;
    Started started = start(2s, &alerts);
    ASSERT_NE(started.evaluator, nullptr) << started.error;
    ASSERT_EQ(started.evaluator->Load("alert('top');"
                                      "function FindProxyForURL(u, h) {"
                                      "  alert('one ' + h); alert('two\\nlines'); return 'DIRECT';"
                                      "}"),
              "");
    EXPECT_EQ(started.evaluator->Find("http://a/", "a").answer, "DIRECT");
    EXPECT_EQ(alerts, (std::vector<std::string>{"top", "one a", "two\nlines"}));
}

struct HangCase : NamedCase {
    std::chrono::milliseconds limit;
    std::string script;
    bool inLoad;  ///< the top level hangs, not FindProxyForURL
    std::string error;
    std::vector<std::string> alerts{};  ///< what the script said before the limit
    std::size_t heapLimit = PacEvaluatorOptions{}.heapLimit;
};

class PacEvaluatorTimeLimitTest : public testing::TestWithParam<HangCase> {};

TEST_P(PacEvaluatorTimeLimitTest, KillsTheChildAndFailsEveryLaterCall) {
    const HangCase& c = GetParam();
    std::vector<std::string> alerts;
    Started started = start(c.limit, &alerts, c.heapLimit);
    ASSERT_NE(started.evaluator, nullptr) << started.error;
    PacEvaluator& evaluator = *started.evaluator;
    pid_t pid = evaluator.processId();
    auto begin = std::chrono::steady_clock::now();
    if (c.inLoad) {
        EXPECT_EQ(evaluator.Load(c.script), c.error);
    } else {
        ASSERT_EQ(evaluator.Load(c.script), "");
        PacAnswer answer = evaluator.Find("http://a/", "a");
        EXPECT_EQ(answer.answer, "");
        EXPECT_EQ(answer.error, c.error);
    }
    // Ended at the limit: not before it, and not by the child's CPU limit (20 s) or not at all.
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, c.limit);
    EXPECT_LT(took, c.limit + 3s);
    EXPECT_EQ(evaluator.processId(), -1);
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // already reaped
    EXPECT_EQ(evaluator.Find("http://b/", "b").error, c.error);
    EXPECT_EQ(evaluator.Load("function FindProxyForURL() { return 'DIRECT'; }"), c.error);
    EXPECT_EQ(alerts, c.alerts);
}

// Short limits: each case burns the CPU until its limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, PacEvaluatorTimeLimitTest,
    testing::Values(
        // name, limit, script, hangs in Load, error, alerts
        HangCase{"EndlessLoop",
                 200ms,
                 "function FindProxyForURL(u, h) { while (1) {} }",
                 false,
                 "no answer within 200 ms"},
        HangCase{"CatastrophicRegex",
                 200ms,
                 "function FindProxyForURL(u, h) {"
                 "  return /(a+)+$/.test(new Array(40).join('a') + 'b') ? 'A' : 'B';"
                 "}",
                 false,
                 "no answer within 200 ms"},
        HangCase{"EndlessTopLevel", 200ms, "for (;;) {}", true, "no answer within 200 ms"},
        // Past the heap's cap (a small one, reached at once) every allocation fails; the
        // script catches each failure and tries again. It says so once, at the first one.
        HangCase{"CaughtMemoryBombRetried",
                 200ms,
                 "function FindProxyForURL(u, h) { var keep = [], s = 'y', full = false;"
                 "  for (;;) { try { s = s + s; keep.push(s); }"
                 "             catch (e) { if (!full) alert('full: ' + e); full = true; } } }",
                 false,
                 "no answer within 200 ms",
                 {"full: Error: alloc failed"},
                 std::size_t{2} << 20}),
    CaseName());

TEST(PacEvaluator, DefaultLimitIsTenSeconds) {
    EXPECT_EQ(PacEvaluatorOptions{}.answerLimit, 10s);
    // What an evaluator started with the defaults, as the run starts it, holds each call to.
    std::string error;
    std::unique_ptr<PacEvaluator> evaluator = PacEvaluator::Start(PacHostFacts{}, error);
    ASSERT_NE(evaluator, nullptr) << error;
    EXPECT_EQ(evaluator->answerLimit(), 10s);
    Started shorter = start(700ms);
    ASSERT_NE(shorter.evaluator, nullptr) << shorter.error;
    EXPECT_EQ(shorter.evaluator->answerLimit(), 700ms);
}

TEST(PacEvaluator, HeapCapIsTheEnginesUnlessChanged) {
    EXPECT_EQ(PacEvaluatorOptions{}.heapLimit, PacEngineSetup{}.heapLimit);
    // A text of 4 MiB fits under the default cap, not under one of 2 MiB.
    const std::string script =
        "var s = 'x'; for (var i = 0; i < 22; i++) s = s + s;\n"
        "function FindProxyForURL(u, h) { return 'DIRECT'; }";
    Started standard = start();
    ASSERT_NE(standard.evaluator, nullptr) << standard.error;
    EXPECT_EQ(standard.evaluator->Load(script), "");
    Started small = start(2s, nullptr, std::size_t{2} << 20);
    ASSERT_NE(small.evaluator, nullptr) << small.error;
    EXPECT_EQ(small.evaluator->Load(script), "Error: alloc failed (line 1)");
}

struct DeathCase : NamedCase {
    int signal;
    std::string error;
};

class PacEvaluatorChildEndTest : public testing::TestWithParam<DeathCase> {};

TEST_P(PacEvaluatorChildEndTest, SaysHowTheChildEnded) {
    Started started = start();
    ASSERT_NE(started.evaluator, nullptr) << started.error;
    ASSERT_EQ(started.evaluator->Load("function FindProxyForURL(u, h) { return 'DIRECT'; }"), "");
    ASSERT_EQ(::kill(started.evaluator->processId(), GetParam().signal), 0);
    PacAnswer answer = started.evaluator->Find("http://a/", "a");
    EXPECT_EQ(answer.error, GetParam().error);
    EXPECT_EQ(started.evaluator->processId(), -1);
    EXPECT_EQ(started.evaluator->Find("http://a/", "a").error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PacEvaluatorChildEndTest,
    testing::Values(
        DeathCase{"Killed", SIGKILL, "the script's process ended: signal: killed"},
        DeathCase{
            "CpuLimit", SIGXCPU, "the script's process ended: signal: CPU time limit exceeded"},
        DeathCase{"Terminated", SIGTERM, "the script's process ended: signal: terminated"}),
    CaseName());

TEST(PacEvaluator, TheDestructorLeavesNoZombie) {
    pid_t pid = -1;
    {
        Started started = start();
        ASSERT_NE(started.evaluator, nullptr) << started.error;
        pid = started.evaluator->processId();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, 0), 0);
    }
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(::kill(pid, 0), -1);
}

// ---- What the child runs with, read from /proc on Linux --------------------------------

std::map<std::string, std::string> procStatus(pid_t pid) {
    std::map<std::string, std::string> fields;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        fields[line.substr(0, colon)] = std::string(TrimAsciiSpace(line.substr(colon + 1)));
    }
    return fields;
}

/// "Max cpu time" → "20 25" (soft, hard) from /proc/<pid>/limits.
std::map<std::string, std::string> procLimits(pid_t pid) {
    std::map<std::string, std::string> limits;
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string header;
    std::getline(in, header);
    for (std::string line; std::getline(in, line);) {
        if (line.size() < 26) continue;
        std::string name(TrimAsciiSpace(line.substr(0, 26)));
        std::vector<std::string> words;
        std::string values = line.substr(26);
        for (std::string_view word : Split(values, ' ')) {
            if (!word.empty()) words.emplace_back(word);
        }
        if (words.size() >= 2) limits[name] = words[0] + " " + words[1];
    }
    return limits;
}

class PacEvaluatorChildTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists("/proc/self/status")) GTEST_SKIP() << "no /proc here";
        started_ = start();
        ASSERT_NE(started_.evaluator, nullptr) << started_.error;
        pid_ = started_.evaluator->processId();
    }
    Started started_;
    pid_t pid_ = -1;
};

TEST_F(PacEvaluatorChildTest, RunsAsNobodyWhenStartedAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "the switch happens only for root";
    std::map<std::string, std::string> status = procStatus(pid_);
    // Real, effective, saved and file-system ids alike; no supplementary group.
    EXPECT_EQ(status["Uid"], "65534\t65534\t65534\t65534");
    EXPECT_EQ(status["Gid"], "65534\t65534\t65534\t65534");
    EXPECT_EQ(status["Groups"], "");
}

TEST_F(PacEvaluatorChildTest, KeepsOurUserWhenNotRoot) {
    if (::geteuid() == 0) GTEST_SKIP() << "root's child switches to nobody";
    std::map<std::string, std::string> status = procStatus(pid_);
    std::string uid = std::to_string(::getuid());
    EXPECT_EQ(status["Uid"].substr(0, uid.size()), uid);
}

TEST_F(PacEvaluatorChildTest, RunsWithinItsLimits) {
    std::map<std::string, std::string> limits = procLimits(pid_);
    EXPECT_EQ(limits["Max cpu time"], "20 25");
    EXPECT_EQ(limits["Max file size"], "0 0");
    EXPECT_EQ(limits["Max core file size"], "0 0");
    EXPECT_EQ(limits["Max open files"], "16 16");
    EXPECT_EQ(limits["Max processes"], "0 0");
}

TEST_F(PacEvaluatorChildTest, HoldsOnlyItsSocketAndTheNullDevice) {
    std::vector<std::string> open;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd")) {
        std::string target = std::filesystem::read_symlink(entry.path()).string();
        open.push_back(entry.path().filename().string() + " " + target.substr(0, 7));
    }
    std::sort(open.begin(), open.end());
    EXPECT_EQ(open, (std::vector<std::string>{"0 /dev/nu", "1 /dev/nu", "2 /dev/nu", "3 socket:"}))
        << testing::PrintToString(open);
}

TEST_F(PacEvaluatorChildTest, IgnoresNoSignalAndBlocksNone) {
    std::map<std::string, std::string> status = procStatus(pid_);
    EXPECT_EQ(status["SigBlk"], "0000000000000000");
    // Signals 1 to 31 (the low 31 bits): the real-time signals above them that the C library
    // reserves for itself are its own to set.
    std::string ignored = status["SigIgn"];
    ASSERT_EQ(ignored.size(), 16u);
    EXPECT_EQ(std::stoul(ignored.substr(8), nullptr, 16) & 0x7fffffffu, 0u) << ignored;
}

}  // namespace
}  // namespace kestrun::netproxy
