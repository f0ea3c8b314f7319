// Rewriting a user's file so that it is never lost: the new bytes go to a new
// file beside it, in the same directory, which takes the original's permission
// bits and is renamed over it only once it is written whole and flushed to
// the disk. On any failure the new file is removed and the original stays as
// it was. A symbolic link is written through: its target is the file rewritten.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace companion {

class Rewrite {
public:
    Rewrite() = default;
    Rewrite(const Rewrite&) = delete;
    Rewrite& operator=(const Rewrite&) = delete;
    ~Rewrite() { abandon(); }

    // Opens the new file for the file at path; null, or the reason it cannot
    // be rewritten.
    const char* begin(const char* path) {
        char resolved[PATH_MAX];
        if (!realpath(path, resolved)) return std::strerror(errno);
        struct stat original;
        if (stat(resolved, &original) != 0) return std::strerror(errno);
        if (!S_ISREG(original.st_mode)) return "not a regular file";
        target = resolved;
        temporary = target.substr(0, target.rfind('/') + 1) + "." + target.substr(target.rfind('/') + 1) + ".XXXXXX";
        fd = mkostemp(&temporary[0], O_CLOEXEC);
        if (fd < 0) return std::strerror(errno);
        // The owner is kept where the user may give it (root may); the
        // permission bits after it, as a change of owner clears set-user-ID.
        if ((original.st_uid != geteuid() || original.st_gid != getegid())
            && fchown(fd, original.st_uid, original.st_gid) != 0) {
            // The user may not give it: the new file stays the user's.
        }
        if (fchmod(fd, original.st_mode & 07777) != 0) return fail();
        return nullptr;
    }

    // The new file, to write the bytes to.
    int descriptor() const { return fd; }

    // Puts the new file in the original's place; null, or the reason it
    // failed, the original untouched.
    const char* commit() {
        if (fsync(fd) != 0) return fail();
        int closing = close(fd);
        fd = -1;
        if (closing != 0 || rename(temporary.c_str(), target.c_str()) != 0) return fail();
        temporary.clear();
        return nullptr;
    }

    // Removes the new file, if any.
    void abandon() {
        if (fd >= 0) close(fd);
        fd = -1;
        if (!temporary.empty()) unlink(temporary.c_str());
        temporary.clear();
    }

private:
    const char* fail() {
        int error = errno;
        abandon();
        return std::strerror(error);
    }
    std::string target, temporary;
    int fd = -1;
};

}  // namespace companion
