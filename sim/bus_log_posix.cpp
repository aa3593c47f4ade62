// Natively, the log of a server that a client started: "canhub-bus-<bus>.log" beside the bus's
// socket. The directory is the user's own, yet what lies at the log's path is not trusted: a link
// is never followed (it could point the server's appends at any file the user may write), and
// only a regular file of the user's own with no other name is written to.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/bus_link.h"

namespace sim {

std::FILE* link_open_log(const char* bus, char* why, size_t why_size) {
    char path[256];
    link_log_path(bus, path, sizeof path);
    if (path[0] == '\0') {
        std::snprintf(why, why_size, "the bus has no directory for it");
        return nullptr;
    }
    // Appended to, never cut: a server started at the same moment, which finds the bus taken and
    // ends at once, must not empty the log of the one that serves. O_NONBLOCK: a FIFO at the path
    // would hold the open until someone read it.
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        const int error = errno;
        std::snprintf(why, why_size, "cannot open %s (%s)", path,
                      error == ELOOP ? "it is a symbolic link" : std::strerror(error));
        return nullptr;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != getuid() || info.st_nlink != 1) {
        std::snprintf(why, why_size, "%s is not a regular file of this user's with one name", path);
        close(fd);
        return nullptr;
    }
    // A log left by an older server may be readable by others; this one is not.
    if ((info.st_mode & 077) != 0) fchmod(fd, 0600);
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE* log = fdopen(fd, "a");
    if (log == nullptr) {
        std::snprintf(why, why_size, "cannot write %s (%s)", path, std::strerror(errno));
        close(fd);
    }
    return log;
}

}  // namespace sim
