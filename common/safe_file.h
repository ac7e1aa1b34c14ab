#pragma once

// Safe file primitives for a root process: directories walked without following a link, each
// level's owner and mode checked, and a file's content replaced by renaming a new file over it.

#include <string>
#include <string_view>
#include <vector>

#include "common/file_util.h"
#include "common/unique_fd.h"

namespace kestrun {

/// A directory opened by OpenDirectoryBelow, or the error's text.
struct [[nodiscard]] OpenedDirectory {
    UniqueFd fd;
    std::string error;
};

/// Opens `top`, then each level of `below` (relative, levels separated by "/") inside the one
/// above it without following a symbolic link, creating a missing level with mode 0755 (before
/// the umask). A level that is a symbolic link, or under PathTrust::kRootOwned one that root
/// does not own or that group or others may write, ends the walk with an error naming it
/// ("open /Library/Tarvex: is a symbolic link"); nothing is created in or below it.
OpenedDirectory OpenDirectoryBelow(const std::string& top, std::string_view below, PathTrust trust);

/// What OpenDirectoryBelow would meet, found without creating or changing anything.
struct [[nodiscard]] DirectoryCheck {
    std::string error;    ///< the error the walk would end with, or empty
    std::string missing;  ///< the path of the first level it would create, or empty
    /// When every level exists: why this process may not create files in the last one (the
    /// system's error text), or empty.
    std::string notWritable;
};

/// Walks `top` and `below` as OpenDirectoryBelow does, with the same checks and errors, but
/// stops at the first missing level; that level's creation fails ("mkdir <path>: ...") when
/// this process may not write to the level above it.
DirectoryCheck CheckDirectoryBelow(const std::string& top, std::string_view below, PathTrust trust);

/// Makes `content` the whole of the regular file `name` in the open `directory` (`path` names
/// it in errors). The content is written to a new file "<name>.XXXXXX" beside it (O_EXCL,
/// six ASCII letters or digits), flushed to the disk, given the old file's owner and mode, and
/// renamed to `name`; a new file gets mode 0644 (before the umask). Another name of the old
/// file (a hard link) keeps the old content. A symbolic link at `name`, or anything but a
/// regular file, is refused and left alone (a FIFO does not block). On failure the new file
/// is removed and the old one is as it was. SIGTERM, SIGINT and SIGHUP wait from the new
/// file's creation until it has the name or is removed, and the new file stays locked
/// (flock) while it has a name of its own. Returns the error's text, naming `path` or the new
/// file's path, or the empty text.
[[nodiscard]] std::string ReplaceFileContent(int directory, const std::string& name,
                                             const std::string& path, std::string_view content);

/// New files of ReplaceFileContent left behind, or why the directory could not be read.
struct [[nodiscard]] Leftovers {
    std::vector<std::string> names;  ///< in `directory`, in listing order
    std::string error;
};

/// The new files that a ReplaceFileContent of `name` in `directory` left when the process was
/// ended before it renamed or removed one (SIGKILL, a crash, a power cut): regular files
/// named "<name>." and six ASCII letters or digits, owned by this process's user (root, as
/// root), seen without following a link, and not locked by a replacement still under way.
/// Opens each such file read-only to test its lock; changes nothing. `path` names the
/// directory in the error.
Leftovers FindReplacementLeftovers(int directory, const std::string& name, const std::string& path);

/// Removes what FindReplacementLeftovers lists, each while holding its lock, so that a
/// replacement under way never loses its file. `names` are those removed; `error` the first
/// failure (reading the directory, or removing a file), with the rest still tried.
Leftovers RemoveReplacementLeftovers(int directory, const std::string& name,
                                     const std::string& path);

}  // namespace kestrun
