#pragma once

// What each of our programs sets right at start, whatever state it was started in.

namespace kestrun {

/// Opens the null device on whichever of descriptors 0, 1 and 2 the process was started
/// without, sets SIGCHLD back to its default, unblocks every signal and ignores SIGPIPE.
/// Exits with `failureStatus` when the null device cannot be opened (there is nowhere to
/// report it).
void PrepareProcessState(int failureStatus);

}  // namespace kestrun
