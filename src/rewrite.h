// Rewriting a user's file so that it is never lost: the new bytes go to a new
// file beside it, in the same directory, which takes the original's permission
// bits and is renamed over it only once it is written whole and flushed to
// the disk. On any failure the new file is removed and the original stays as
// it was, also where the program ends before the rename: at exit (its fatal
// path included) and at a signal that ends it, the new file is removed. A
// symbolic link is written through: its target is the file rewritten.
// Beside it, what the programs that rewrite files share: a scratch file, and
// the diff of the original and the new bytes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "companion.h"

namespace companion {

// The new file of the rewrite under way, if any, where the exit and a
// signal's handler find it: a fixed array, as a handler may only unlink.
inline char pending[PATH_MAX + 16] = "";

inline void removePending() {
    if (pending[0] != '\0') unlink(pending);
    pending[0] = '\0';
}

extern "C" inline void removePendingAndDie(int signal) {
    if (pending[0] != '\0') unlink(pending);
    ::signal(signal, SIG_DFL);
    raise(signal);
}

// Sees to it, once, that the program's end removes the pending file; a signal
// that is ignored stays ignored.
inline void removePendingAtEnd() {
    static bool done = false;
    if (done) return;
    done = true;
    std::atexit(removePending);
    for (int signal : {SIGHUP, SIGINT, SIGPIPE, SIGTERM, SIGXFSZ}) {
        struct sigaction action {}, old {};
        if (sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        action.sa_handler = removePendingAndDie;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
}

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
        // A file the user may not write is not replaced, though its
        // directory would let the new one in.
        if (faccessat(AT_FDCWD, resolved, W_OK, AT_EACCESS) != 0) return std::strerror(errno);
        target = resolved;
        // ".NAME.XXXXXX", the name cut where it would make a name too long.
        std::size_t slash = target.rfind('/') + 1;
        temporary = target.substr(0, slash) + "." + target.substr(slash, NAME_MAX - 8) + ".XXXXXX";
        if (temporary.size() >= sizeof pending) return std::strerror(ENAMETOOLONG);
        removePendingAtEnd();
        fd = mkostemp(&temporary[0], O_CLOEXEC);
        if (fd < 0) return std::strerror(errno);
        // Its first byte last: a handler sees no name or the whole one.
        std::memcpy(pending + 1, temporary.c_str() + 1, temporary.size());
        std::atomic_signal_fence(std::memory_order_seq_cst);
        pending[0] = temporary[0];
        // The owner is kept where the user may give it (root may), else the
        // group where the user is in it; the permission bits after them, as
        // a change of owner clears set-user-ID.
        if ((original.st_uid != geteuid() || original.st_gid != getegid())
            && fchown(fd, original.st_uid, original.st_gid) != 0
            && fchown(fd, static_cast<uid_t>(-1), original.st_gid) != 0) {
            // The user may give neither: the new file stays the user's.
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
        pending[0] = '\0';
        return nullptr;
    }

    // Removes the new file, if any.
    void abandon() {
        if (fd >= 0) close(fd);
        fd = -1;
        if (!temporary.empty()) unlink(temporary.c_str());
        temporary.clear();
        pending[0] = '\0';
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

// A new file in the temporary directory, unlinked at once, which lives as
// long as its descriptor; -1 with errno set where none can be made.
inline int scratchFile() {
    const char* directory = std::getenv("TMPDIR");
    std::string path = std::string(directory && *directory ? directory : "/tmp") + "/cmdpack.XXXXXX";
    int fd = mkostemp(&path[0], O_CLOEXEC);
    if (fd >= 0) unlink(path.c_str());
    return fd;
}

// Writes diff -u of two files on standard output, both labelled with name,
// which patch -p0 then applies; null, or the reason it failed. Standard output
// is to be flushed before. A script is text, whatever bytes it holds: a zero
// byte in it leaves the diff one of lines (-a). The shell finds diff on the
// PATH, as system() has it: glibc's execvp refuses a PATH longer than a
// bound that it takes from the stack's size, which a static build under
// qemu-sparc64 reads as the count of arguments ("File name too long").
inline const char* diff(const char* name, int original, int changed) {
    std::fflush(stdout);
    pid_t child = fork();
    if (child < 0) return std::strerror(errno);
    if (child == 0) {
        // Out of the way of 3 and 4 first, then there.
        int a = fcntl(original, F_DUPFD, 10), b = fcntl(changed, F_DUPFD, 10);
        if (a < 0 || b < 0 || dup2(a, 3) < 0 || dup2(b, 4) < 0) _exit(127);
        execl("/bin/sh", "sh", "-c", "exec diff -a -u --label \"$1\" --label \"$1\" /dev/fd/3 /dev/fd/4", "sh", name,
              static_cast<char*>(nullptr));
        std::fprintf(stderr, "%s: /bin/sh: %s\n", program, std::strerror(errno));
        _exit(127);
    }
    int status;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return std::strerror(errno);
    return WIFEXITED(status) && WEXITSTATUS(status) <= 1 ? nullptr : "diff failed";
}

}  // namespace companion
