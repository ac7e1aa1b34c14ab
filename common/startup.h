#pragma once

// What each of our programs sets right at start, whatever state it was started in.

#include <string_view>

namespace kestrun {

/// Opens the null device on whichever of descriptors 0, 1 and 2 the process was started
/// without, sets SIGCHLD back to its default, unblocks every signal, ignores SIGPIPE and
/// removes SSLKEYLOGFILE from the environment, logging a line that names `program` when it
/// was there. Exits with `failureStatus` when the null device cannot be opened (there is
/// nowhere to report it).
void PrepareProcessState(int failureStatus, std::string_view program);

}  // namespace kestrun
