// Rewriting a user's file so that it is never lost: the new bytes go to a new
// file beside it, in the same directory, which takes the original's permission
// bits and is renamed over it only once it is written whole and flushed to
// the disk, and only where the name still stands for the file that was read,
// unchanged: a save made meanwhile (a new file renamed over it, or a write in
// place) is left as it is. On any failure the new file is removed and the
// original stays as it was, also where the program ends before the rename:
// at exit (its fatal path included) and at any signal whose default action
// ends it (an internal error's abort included), the new file is removed. A
// symbolic link is written through: its target is the file rewritten. A file
// of more than one name is not rewritten: a new file in its place would take
// one name from the others.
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

// What is said of a file that changed while it was rewritten.
inline constexpr const char changedReason[] = "changed while it was rewritten; left as it is";

// Whether a file's status, now, is the one it had when it was read: the same
// file (device and inode), of the same size, modified and changed at the same
// times. Any write, truncation, change of mode or of names moves the change
// time, which no one can set.
inline bool unchanged(const struct stat& now, const struct stat& read) {
    return now.st_dev == read.st_dev && now.st_ino == read.st_ino && now.st_size == read.st_size &&
           now.st_mtim.tv_sec == read.st_mtim.tv_sec && now.st_mtim.tv_nsec == read.st_mtim.tv_nsec &&
           now.st_ctim.tv_sec == read.st_ctim.tv_sec && now.st_ctim.tv_nsec == read.st_ctim.tv_nsec;
}

// What a rewrite leaves behind until it is done, kept where the exit and a
// signal's handler find it: the name of the new file of the rewrite under
// way, which its Rewrite holds, or null. Removing it is safe in a handler:
// an atomic exchange and unlink.
class Pending {
public:
    void hold(const char* name) { file.store(name); }
    void release() { file.store(nullptr); }
    // Removes the new file, if one stands, and lets it go.
    void remove() {
        if (const char* name = file.exchange(nullptr)) unlink(name);
    }

private:
    std::atomic<const char*> file{nullptr};
    static_assert(std::atomic<const char*>::is_always_lock_free, "a handler may read the pending name");
};
inline Pending pending;

inline void removePending() { pending.remove(); }

// The handler of the signals that end the program: it removes the new file
// and ends the program by the signal, as it would have ended.
extern "C" inline void removePendingAndDie(int signal) {
    pending.remove();
    ::signal(signal, SIG_DFL);
    raise(signal);
}

// Whether a signal's default action ends the program: all but those that
// POSIX has ignored (and Linux's window change), or stop or continue it.
inline bool endsByDefault(int signal) {
    switch (signal) {
    case SIGCHLD:
    case SIGCONT:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGURG:
#ifdef SIGWINCH
    case SIGWINCH:
#endif
        return false;
    default: return true;
    }
}

// For a program that writes files, once at its start: a file size limit
// fails the write that passes it (EFBIG, said as any failed write is)
// instead of ending the program; the exit and every signal whose default
// action ends the program remove the new file of the rewrite under way. A
// signal that is ignored stays ignored, and one that has a handler (a
// sanitizer's) keeps it.
inline void guardRewrites() {
    std::atexit(removePending);
    for (int signal = 1; signal <= SIGRTMAX; ++signal) {
        struct sigaction action {}, old {};
        if (!endsByDefault(signal) || sigaction(signal, nullptr, &old) != 0) continue;
        if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
        action.sa_handler = signal == SIGXFSZ ? SIG_IGN : removePendingAndDie;
        sigfillset(&action.sa_mask);
        sigaction(signal, &action, nullptr);  // fails for those that cannot be caught, and glibc's own
    }
}

// What is said where a file cannot be made in a directory: which directory,
// and why.
inline std::string cannotMake(const char* file, const std::string& directory, int error) {
    return std::string("cannot make ") + file + " in " + directory + ": " + std::strerror(error);
}

// mkostemp with every signal held off until handOver has given the file it
// makes to what removes it (its name held in pending, or unlinked), so that
// no signal that ends the program comes between, when its handler would find
// no name to remove and the file would stay; -1 with errno set where none can
// be made. A signal that comes meanwhile is taken once they are let through.
template <class HandOver>
int makeFile(char* name, HandOver handOver) {
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    int fd = mkostemp(name, O_CLOEXEC);
    int error = errno;
    if (fd >= 0) handOver();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return fd;
}

class Rewrite {
public:
    Rewrite() = default;
    Rewrite(const Rewrite&) = delete;
    Rewrite& operator=(const Rewrite&) = delete;
    ~Rewrite() { abandon(); }

    // Opens the new file for the file at path, whose status read was taken
    // from the descriptor it is read through before its first byte was read;
    // null, or the reason it cannot be rewritten. One rewrite at a time.
    const char* begin(const char* path, const struct stat& read) {
        original = read;
        if (!S_ISREG(original.st_mode)) return "not a regular file";
        char resolved[PATH_MAX];
        if (!realpath(path, resolved)) return std::strerror(errno);
        target = resolved;
        if (changed()) return changedReason;
        // Standard input, by whatever name (/dev/stdin), is never written back.
        struct stat input;
        if (fstat(STDIN_FILENO, &input) == 0 && input.st_dev == original.st_dev && input.st_ino == original.st_ino)
            return "standard input is never written back";
        if (original.st_nlink > 1) return "has more than one name (a hard link); left as it is";
        // A file the user may not write is not replaced, though its
        // directory would let the new one in.
        if (faccessat(AT_FDCWD, resolved, W_OK, AT_EACCESS) != 0) return std::strerror(errno);
        // ".NAME.XXXXXX", the name cut where it would make a name too long.
        std::size_t slash = target.rfind('/') + 1;
        std::string name = target.substr(0, slash) + "." + target.substr(slash, NAME_MAX - 8) + ".XXXXXX";
        if (name.size() >= sizeof temporary) return std::strerror(ENAMETOOLONG);
        std::memcpy(temporary, name.c_str(), name.size() + 1);
        fd = makeFile(temporary, [this] { pending.hold(temporary); });
        if (fd < 0) {
            temporary[0] = '\0';
            why = cannotMake("a new file", slash > 1 ? target.substr(0, slash - 1) : "/", errno);
            return why.c_str();
        }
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

    // Whether the file's name no longer stands for the file that was read,
    // unchanged.
    bool changed() const {
        struct stat now;
        return !target.empty() && (stat(target.c_str(), &now) != 0 || !unchanged(now, original));
    }

    // Puts the new file in the original's place, where the original is still
    // the file that was read, unchanged; null, or the reason it was not put
    // there, the original untouched.
    const char* commit() {
        if (fsync(fd) != 0) return fail();
        int closing = close(fd);
        fd = -1;
        if (closing != 0) return fail();
        if (changed()) {
            abandon();
            return changedReason;
        }
        if (rename(temporary, target.c_str()) != 0) return fail();
        pending.release();
        temporary[0] = '\0';
        return nullptr;
    }

    // Removes the new file, if any.
    void abandon() {
        if (fd >= 0) close(fd);
        fd = -1;
        if (temporary[0] != '\0') unlink(temporary);
        pending.release();
        temporary[0] = '\0';
    }

private:
    const char* fail() {
        int error = errno;
        abandon();
        return std::strerror(error);
    }
    struct stat original {};
    std::string target;
    std::string why;  // begin's reason, where it names the directory
    char temporary[PATH_MAX + 16] = "";  // the new file's name, while it stands
    int fd = -1;
};

// A new file in the temporary directory, unlinked at once, which lives as
// long as its descriptor; -1 where none can be made, with why set to the
// reason, which names the directory.
inline int scratchFile(std::string& why) {
    const char* variable = std::getenv("TMPDIR");
    std::string directory = variable && *variable ? variable : "/tmp", path = directory + "/cmdpack.XXXXXX";
    int fd = makeFile(&path[0], [&path] { unlink(path.c_str()); });
    if (fd < 0) why = cannotMake("a temporary file", directory, errno);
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
        // The new file is the parent's to remove.
        pending.release();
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
