#include "common/file_util.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrun {

PathTrust TrustForThisProcess() {
    return ::geteuid() == 0 ? PathTrust::kRootOwned : PathTrust::kAnyOwner;
}

bool RootOnly(const struct stat& info) {
    return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string PathError(const char* operation, const std::string& path, int error) {
    return std::string(operation) + " " + path + ": " + std::strerror(error);
}

std::string WriteAll(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return PathError("write", path, errno);
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

}  // namespace kestrun
