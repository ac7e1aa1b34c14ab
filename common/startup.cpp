#include "common/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/output.h"

namespace kestrun {
namespace {

/// Opens the null device on whichever of descriptors 0, 1 and 2 we were started without, so
/// that no file or socket opened later takes that number and receives what is meant for it
/// (progress lines into the package file, for one).
void openStandardDescriptors(int failureStatus) {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() takes the lowest free number, which is fd: the lower ones are open by now.
        if (::open("/dev/null", O_RDWR) != fd) std::_Exit(failureStatus);
    }
}

/// Undoes what a launcher may have left us with across exec. With SIGCHLD ignored the system
/// reaps every child itself, and waitpid then fails ("No child processes"): proxy discovery
/// would find nothing and the signature check would fail. A blocked signal would never reach
/// us (a wrapper's time limit ends us with SIGTERM).
void resetInheritedSignals() {
    ::signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

/// libcurl's TLS backends (OpenSSL among them) append the secrets of every TLS session to
/// the file SSLKEYLOGFILE names, from curl_global_init on: as root, into a file of the
/// caller's choosing, and with them anyone who reads it can decrypt the traffic. The
/// package installer would inherit the variable too. Called once the standard descriptors
/// are in place, so the note lands on standard error.
void dropTlsKeyLogFile(std::string_view program) {
    if (std::getenv("SSLKEYLOGFILE") == nullptr) return;
    ::unsetenv("SSLKEYLOGFILE");
    Log("Ignoring SSLKEYLOGFILE: " + std::string(program) +
        " does not write TLS secrets to a file");
}

}  // namespace

void PrepareProcessState(int failureStatus, std::string_view program) {
    openStandardDescriptors(failureStatus);
    resetInheritedSignals();
    // A standard error whose reader has gone must not end the run between the download and
    // the installation: the messages are lost, the run goes on. Tools get SIGPIPE back.
    ::signal(SIGPIPE, SIG_IGN);
    dropTlsKeyLogFile(program);
}

}  // namespace kestrun
