#include "netproxy/pac_evaluator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/output.h"
#include "common/process.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "netproxy/pac_engine.h"

// The child talks to its parent over one stream socket (a socket pair: both directions on one
// descriptor, and a write to a closed peer gives EPIPE, not SIGPIPE, on every system). Each
// message is a frame: one byte of kind, four bytes of length (most significant first), the
// bytes. Parent to child: kLoad (the script), kFind (url, host, the moment, the offset, each
// ended by a NUL). Child to parent: kReady ("<uid> <gid>"), kRefused (why it cannot run),
// kAlert (an alert() text), kOk (Load: nothing; Find: the answer), kError (why not).

namespace kestrun::netproxy {
namespace {

constexpr char kLoad = 'L', kFind = 'F';
constexpr char kReady = 'R', kRefused = 'X', kAlert = 'A', kOk = 'K', kError = 'E';

/// The largest frame either side accepts: a script (the fetch allows less), or a reply.
constexpr std::uint32_t kMaxScriptBytes = 16u << 20;
constexpr std::uint32_t kMaxReplyBytes = 1u << 20;
constexpr std::size_t kMaxAlertBytes = 4096;
/// alert() texts logged per evaluator; more are counted, not shown.
constexpr int kMaxAlertsShown = 100;

/// The child's CPU time: the parent's limit per call is 10 s of wall time; this catches a
/// child whose parent stopped watching. SIGXCPU at the soft limit, SIGKILL at the hard one.
constexpr rlim_t kCpuSeconds = 20, kCpuHardSeconds = 25;
/// Descriptors: the socket, 0 to 2, and what getaddrinfo opens (files, a socket or two).
constexpr rlim_t kChildDescriptors = 16;
constexpr int kChildSocket = 3;

#if defined(__APPLE__)
constexpr uid_t kNobodyFallback = static_cast<uid_t>(-2);
constexpr gid_t kNobodyGroupFallback = static_cast<gid_t>(-2);
#else
constexpr uid_t kNobodyFallback = 65534;
constexpr gid_t kNobodyGroupFallback = 65534;
#endif

#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

std::string frame(char kind, std::string_view payload) {
    std::string out(5, '\0');
    out[0] = kind;
    auto length = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>(length >> (24 - 8 * i));
    out.append(payload);
    return out;
}

std::uint32_t lengthOf(const unsigned char* header) {
    return std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 |
           std::uint32_t{header[2]} << 8 | std::uint32_t{header[3]};
}

// ---- The child's side: blocking, plain calls only.

bool childSend(char kind, std::string_view payload) {
    std::string bytes = frame(kind, payload);
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::send(kChildSocket, bytes.data() + done, bytes.size() - done, kSendFlags);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool childRead(void* buffer, size_t size) {
    auto* at = static_cast<char*>(buffer);
    for (size_t done = 0; done < size;) {
        ssize_t n = ::read(kChildSocket, at + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

/// The engine cannot go on: say so to the parent, with the plainest calls, and end.
[[noreturn]] void childFatal(const char* message) {
    static const char kPrefix[] = "the script engine failed: ";
    char payload[512];
    size_t length = sizeof kPrefix - 1;
    std::memcpy(payload, kPrefix, length);
    for (const char* c = message; c != nullptr && *c != '\0' && length < sizeof payload; ++c) {
        payload[length++] = *c;
    }
    unsigned char header[5] = {static_cast<unsigned char>(kError), 0, 0,
                               static_cast<unsigned char>(length >> 8),
                               static_cast<unsigned char>(length)};
    (void)!::send(kChildSocket, header, sizeof header, kSendFlags);
    (void)!::send(kChildSocket, payload, length, kSendFlags);
    ::_exit(3);
}

/// What the child needs, prepared by the parent before the fork (no lookups in the child).
struct ChildPlan {
    PacHostFacts facts;
    PacEvaluatorOptions options;
    bool dropRoot = false;
    uid_t uid = kNobodyFallback;
    gid_t gid = kNobodyGroupFallback;
    std::string timeZone;  ///< a POSIX TZ text for the script's own Date
    int socket = -1;
    int devNull = -1;
};

void resetSignals() {
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) ::signal(signal, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void closeDescriptorsFrom(int first) {
#if defined(__linux__)
    if (::close_range(static_cast<unsigned>(first), ~0u, 0) == 0) return;
#endif
    long max = ::sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = first; fd < max; ++fd) ::close(fd);
}

bool setLimit(int resource, rlim_t soft, rlim_t hard) {
    rlimit now{};
    if (::getrlimit(resource, &now) != 0) return false;
    // Only ever lower: an unprivileged process cannot raise a hard limit.
    if (now.rlim_max != RLIM_INFINITY && now.rlim_max < hard) hard = now.rlim_max;
    if (soft > hard) soft = hard;
    rlimit wanted{soft, hard};
    return ::setrlimit(resource, &wanted) == 0;
}

std::string errnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

/// Puts the child in its place; "" or why it cannot run.
std::string confineChild(const ChildPlan& plan) {
    resetSignals();
    // The socket to 3 and the null device to 0, 1 and 2; nothing else stays open.
    int socket = ::fcntl(plan.socket, F_DUPFD, 10);
    int devNull = ::fcntl(plan.devNull, F_DUPFD, 10);
    if (socket < 0 || devNull < 0) return errnoText("fcntl");
    for (int fd = 0; fd <= 2; ++fd) {
        if (::dup2(devNull, fd) < 0) return errnoText("dup2");
    }
    if (::dup2(socket, kChildSocket) < 0) return errnoText("dup2");
    closeDescriptorsFrom(kChildSocket + 1);
    // The script's own Date keeps the parent's offset from UTC, with no zone file to read.
    ::setenv("TZ", plan.timeZone.c_str(), 1);
    ::tzset();
    if (!setLimit(RLIMIT_CORE, 0, 0)) return errnoText("setrlimit RLIMIT_CORE");
    if (!setLimit(RLIMIT_FSIZE, 0, 0)) return errnoText("setrlimit RLIMIT_FSIZE");
    if (!setLimit(RLIMIT_CPU, kCpuSeconds, kCpuHardSeconds)) {
        return errnoText("setrlimit RLIMIT_CPU");
    }
    if (plan.dropRoot) {
        std::string step = "cannot drop root's rights: ";
        if (::setgroups(0, nullptr) != 0) return step + errnoText("setgroups");
        if (::setgid(plan.gid) != 0) {
            return step + errnoText(("setgid " + std::to_string(plan.gid)).c_str());
        }
        if (::setuid(plan.uid) != 0) {
            return step + errnoText(("setuid " + std::to_string(plan.uid)).c_str());
        }
        // The switch took only if root's ids are gone for good.
        if (::getuid() == 0 || ::geteuid() == 0 || ::getgid() == 0 || ::getegid() == 0 ||
            ::setuid(0) == 0 || ::setgid(0) == 0) {
            return step + "the process could still become root";
        }
    }
    // No new processes (where the system counts them per user), few descriptors.
    (void)setLimit(RLIMIT_NPROC, 0, 0);
    if (!setLimit(RLIMIT_NOFILE, kChildDescriptors, kChildDescriptors)) {
        return errnoText("setrlimit RLIMIT_NOFILE");
    }
    return {};
}

std::vector<std::string_view> splitNul(std::string_view text) {
    std::vector<std::string_view> parts = Split(text, '\0');
    if (!parts.empty() && parts.back().empty()) parts.pop_back();
    return parts;
}

std::int64_t parseInteger(std::string_view text) {
    bool negative = !text.empty() && text[0] == '-';
    std::int64_t n = 0;
    for (char c : text.substr(negative ? 1 : 0)) {
        if (!IsAsciiDigit(c)) break;
        n = n * 10 + (c - '0');
    }
    return negative ? -n : n;
}

[[noreturn]] void childMain(const ChildPlan& plan) {
    std::string refused = confineChild(plan);
    if (!refused.empty()) {
        (void)childSend(kRefused, refused);
        ::_exit(1);
    }
    if (!childSend(kReady, std::to_string(::getuid()) + " " + std::to_string(::getgid()))) {
        ::_exit(1);
    }
    PacEngineSetup setup;
    setup.facts = plan.facts;
    setup.resolve = plan.options.resolve ? plan.options.resolve : ResolveWithGetaddrinfo;
    setup.alert = [](std::string_view text) {
        std::string cut(text.substr(0, kMaxAlertBytes));
        if (!childSend(kAlert, cut)) ::_exit(1);
    };
    setup.fatal = childFatal;
    setup.heapLimit = plan.options.heapLimit;
    PacEngine engine(std::move(setup));
    for (;;) {
        unsigned char header[5];
        if (!childRead(header, sizeof header)) ::_exit(0);  // the parent is gone
        std::uint32_t length = lengthOf(header + 1);
        if (length > kMaxScriptBytes) ::_exit(2);
        std::string payload(length, '\0');
        if (!childRead(payload.data(), length)) ::_exit(0);
        bool sent = false;
        if (header[0] == kLoad) {
            std::string error = engine.Load(payload);
            sent = error.empty() ? childSend(kOk, "") : childSend(kError, error);
        } else if (header[0] == kFind) {
            std::vector<std::string_view> parts = splitNul(payload);
            if (parts.size() != 4) ::_exit(2);
            pac::PacClock clock{parseInteger(parts[2]),
                                static_cast<std::int32_t>(parseInteger(parts[3]))};
            PacAnswer answer = engine.Find(parts[0], parts[1], clock);
            sent = answer.error.empty() ? childSend(kOk, answer.answer)
                                        : childSend(kError, answer.error);
        } else {
            ::_exit(2);
        }
        if (!sent) ::_exit(1);
    }
}

// ---- The parent's side.

pac::PacClock systemClock() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    pac::PacClock clock{static_cast<std::int64_t>(now), 0};
    if (::localtime_r(&now, &local) != nullptr) {
        clock.utcOffset = static_cast<std::int32_t>(local.tm_gmtoff);
    }
    return clock;
}

/// A POSIX TZ text with no rules: a fixed offset, east of UTC given as negative hours.
std::string fixedTimeZone(std::int32_t utcOffset) {
    std::int32_t west = -utcOffset;
    char text[32];
    int magnitude = west < 0 ? -west : west;
    std::snprintf(text, sizeof text, "PAC%c%02d:%02d:%02d", west < 0 ? '-' : '+', magnitude / 3600,
                  magnitude / 60 % 60, magnitude % 60);
    return text;
}

/// The first IPv4 address of an interface that is up and not loopback; empty when none.
std::string firstOwnIpv4() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::string found;
    for (ifaddrs* entry = list; entry != nullptr && found.empty(); entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) found = text;
    }
    ::freeifaddrs(list);
    return found;
}

/// What the child is to become, decided before the fork: the facts its script sees, its time
/// zone and, when we run as root, the user it drops to.
ChildPlan planChild(const PacHostFacts& facts, const PacEvaluatorOptions& options) {
    ChildPlan plan;
    plan.facts = facts;
    if (plan.facts.myIpAddress.empty()) plan.facts.myIpAddress = firstOwnIpv4();
    plan.options = options;
    pac::PacClock now = options.clock ? options.clock() : systemClock();
    plan.timeZone = fixedTimeZone(now.utcOffset);
    plan.dropRoot = ::geteuid() == 0 || ::getuid() == 0;
    if (plan.dropRoot) {
        // Looked up here: the child may not use the directory services.
        if (const passwd* nobody = ::getpwnam("nobody"); nobody != nullptr && nobody->pw_uid != 0) {
            plan.uid = nobody->pw_uid;
            plan.gid = nobody->pw_gid;
        }
    }
    return plan;
}

std::string endText(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal: " + SignalName(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

using SteadyClock = std::chrono::steady_clock;

enum class Wait { kReady, kTimeout, kClosed };

/// Waits until `fd` can be read or written (`events`), or the deadline passes.
Wait waitFor(int fd, short events, SteadyClock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) return Wait::kTimeout;
        pollfd entry{fd, events, 0};
        int n = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Wait::kClosed;
        if (n == 0) continue;  // the loop checks the deadline
        if ((entry.revents & events) != 0) return Wait::kReady;
        return Wait::kClosed;  // POLLHUP or POLLERR without data
    }
}

}  // namespace

struct PacEvaluator::Child {
    pid_t pid = -1;
    UniqueFd socket;
    PacEvaluatorOptions options;
    std::string failed;  ///< non-empty: why every call now fails
    int alertsShown = 0;

    /// The child has answered for the last time: kill it if it still runs, and wait for it.
    /// Returns how it ended.
    std::string end(bool kill) {
        if (pid <= 0) return "it had already ended";
        int status = 0;
        if (!kill) {
            // It closed its end: it is on its way out; give it a moment before the kill.
            for (int i = 0; i < 100; ++i) {
                pid_t done = ::waitpid(pid, &status, WNOHANG);
                if (done == pid) {
                    pid = -1;
                    return endText(status);
                }
                if (done < 0 && errno != EINTR) break;
                ::usleep(10000);
            }
        }
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        return endText(status);
    }

    /// Every later call fails with `why`.
    void fail(std::string why, bool kill) {
        std::string how = end(kill);
        socket.reset();
        failed = why.empty() ? "the script's process ended: " + how : std::move(why);
    }

    bool send(const std::string& bytes, SteadyClock::time_point deadline) {
        for (size_t done = 0; done < bytes.size();) {
            ssize_t n = ::send(socket.get(), bytes.data() + done, bytes.size() - done, kSendFlags);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                Wait wait = waitFor(socket.get(), POLLOUT, deadline);
                if (wait == Wait::kReady) continue;
                if (wait == Wait::kTimeout) return timedOut();
            }
            fail("", false);
            return false;
        }
        return true;
    }

    bool timedOut() {
        fail("no answer within " + DescribeLimit(options.answerLimit), true);
        return false;
    }

    /// Reads exactly `size` bytes; false (and the child ended) otherwise.
    bool receive(char* into, size_t size, SteadyClock::time_point deadline) {
        for (size_t done = 0; done < size;) {
            ssize_t n = ::read(socket.get(), into + done, size - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                Wait wait = waitFor(socket.get(), POLLIN, deadline);
                if (wait == Wait::kReady) continue;
                if (wait == Wait::kTimeout) return timedOut();
            }
            fail("", false);
            return false;
        }
        return true;
    }

    /// The next frame other than an alert (alerts are handed on as they come).
    bool reply(char& kind, std::string& payload, SteadyClock::time_point deadline) {
        for (;;) {
            char header[5];
            if (!receive(header, sizeof header, deadline)) return false;
            std::uint32_t length = lengthOf(reinterpret_cast<unsigned char*>(header) + 1);
            if (length > kMaxReplyBytes) {
                fail("the script's process sent a malformed reply", true);
                return false;
            }
            payload.assign(length, '\0');
            if (!receive(payload.data(), length, deadline)) return false;
            kind = header[0];
            if (kind != kAlert) return true;
            showAlert(payload);
        }
    }

    void showAlert(const std::string& text) {
        if (alertsShown > kMaxAlertsShown) return;
        if (++alertsShown > kMaxAlertsShown) {
            Log("Proxy auto-configuration alert: more than " + std::to_string(kMaxAlertsShown) +
                " alerts; the rest are not shown");
        } else if (options.alert) {
            options.alert(text);
        } else {
            Log("Proxy auto-configuration alert: " + EscapeControlBytes(text));
        }
    }

    /// Sends one request and reads its answer, within the limit.
    PacAnswer call(char kind, std::string_view payload) {
        if (!failed.empty()) return {"", failed};
        auto deadline = SteadyClock::now() + options.answerLimit;
        if (!send(frame(kind, payload), deadline)) return {"", failed};
        char replyKind = 0;
        std::string text;
        if (!reply(replyKind, text, deadline)) return {"", failed};
        if (replyKind == kOk) return {std::move(text), ""};
        if (replyKind == kError) {
            if (text.empty()) text = "the script failed without saying why";
            return {"", std::move(text)};
        }
        fail("the script's process sent a malformed reply", true);
        return {"", failed};
    }
};

std::unique_ptr<PacEvaluator> PacEvaluator::Start(const PacHostFacts& facts, std::string& error,
                                                  PacEvaluatorOptions options) {
    error.clear();
    ChildPlan plan = planChild(facts, options);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        error = errnoText("socketpair");
        return nullptr;
    }
    UniqueFd parentEnd(pair[0]), childEnd(pair[1]);
    UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull) {
        error = errnoText("open /dev/null");
        return nullptr;
    }
#if defined(SO_NOSIGPIPE)
    int on = 1;
    ::setsockopt(parentEnd.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
    ::setsockopt(childEnd.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    plan.socket = childEnd.get();
    plan.devNull = devNull.get();
    pid_t pid = ::fork();
    if (pid < 0) {
        error = errnoText("fork");
        return nullptr;
    }
    if (pid == 0) {
        // The child never returns from here: its exceptions end it too.
        try {
            childMain(plan);
        } catch (...) {
            ::_exit(4);
        }
    }
    std::unique_ptr<PacEvaluator> evaluator(new PacEvaluator());
    evaluator->child_ = std::make_unique<Child>();
    Child& child = *evaluator->child_;
    child.pid = pid;
    child.options = std::move(options);
    child.socket = std::move(parentEnd);
    childEnd.reset();
    ::fcntl(child.socket.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(child.socket.get(), F_SETFL, ::fcntl(child.socket.get(), F_GETFL) | O_NONBLOCK);
    char kind = 0;
    std::string text;
    if (!child.reply(kind, text, SteadyClock::now() + child.options.answerLimit)) {
        error = "the script's process did not start: " + child.failed;
        return nullptr;
    }
    if (kind != kReady) {
        child.fail("", true);
        error = kind == kRefused ? text : "the script's process did not start";
        return nullptr;
    }
    return evaluator;
}

std::string PacEvaluator::Load(std::string_view script) {
    if (script.size() > kMaxScriptBytes) {
        return "the script is larger than " + std::to_string(kMaxScriptBytes) + " bytes";
    }
    return child_->call(kLoad, script).error;
}

PacAnswer PacEvaluator::Find(const std::string& url, const std::string& host) {
    pac::PacClock now = child_->options.clock ? child_->options.clock() : systemClock();
    std::string payload = url + '\0' + host + '\0' + std::to_string(now.now) + '\0' +
                          std::to_string(now.utcOffset) + '\0';
    return child_->call(kFind, payload);
}

std::chrono::milliseconds PacEvaluator::answerLimit() const {
    return child_->options.answerLimit;
}

pid_t PacEvaluator::processId() const {
    return child_->pid;
}

PacEvaluator::~PacEvaluator() {
    if (child_ && child_->pid > 0) (void)child_->end(true);
}

}  // namespace kestrun::netproxy
