// cmdfmt's copy of a script's unchanged start, where that start reaches past
// 4 GiB, which no size_t of a 32-bit host holds, without writing 4 GiB: the
// original is a sparse file, and a limit on the size of the files written
// stops the copy after 1 MiB. The copy must go on up to the limit, with the
// original's bytes, and say why it stopped there; one that took the distance
// modulo 4 GiB would copy a few bytes, find nothing left to copy, and call the
// file cut short.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../src/layout.h"

namespace {

// A new file in the temporary directory, gone once closed.
int scratch() {
    const char* directory = std::getenv("TMPDIR");
    std::string path = std::string(directory && *directory ? directory : "/tmp") + "/long-copy.XXXXXX";
    int fd = mkstemp(&path[0]);
    if (fd >= 0) unlink(path.c_str());
    return fd;
}

}  // namespace

int main() {
    const std::uint64_t size = (std::uint64_t{4} << 30) + 8;
    const off_t limit = 1 << 20;
    const char start[] = "# the start\n";
    int original = scratch(), copy = scratch();
    if (original < 0 || copy < 0 || pwrite(original, start, sizeof start - 1, 0) != sizeof start - 1 ||
        ftruncate(original, static_cast<off_t>(size)) != 0) {
        std::printf("a sparse file of %llu bytes cannot be made: %s\n", static_cast<unsigned long long>(size),
                    std::strerror(errno));
        return 1;
    }
    // A write past the limit fails with EFBIG, rather than end the test.
    signal(SIGXFSZ, SIG_IGN);
    rlimit files{};
    getrlimit(RLIMIT_FSIZE, &files);
    files.rlim_cur = static_cast<rlim_t>(limit);
    if (setrlimit(RLIMIT_FSIZE, &files) != 0) {
        std::printf("the limit on the size of files cannot be set: %s\n", std::strerror(errno));
        return 1;
    }
    std::string reason = "none";
    try {
        layout::copyStart(original, copy, size);
    } catch (const layout::Failure& failure) {
        reason = failure.reason;
    } catch (...) {
        reason = "the file found cut short";
    }
    struct stat copied {};
    fstat(copy, &copied);
    char first[sizeof start] = {};
    bool same = pread(copy, first, sizeof start - 1, 0) == sizeof start - 1 && std::strcmp(first, start) == 0;
    std::printf("the copy of a start of %llu bytes stopped after %lld bytes, %s: %s\n",
                static_cast<unsigned long long>(size), static_cast<long long>(copied.st_size),
                same ? "the original's" : "not the original's", reason.c_str());
    bool ok = reason == std::strerror(EFBIG) && copied.st_size == limit && same;
    std::printf("%s: it copies on up to the limit of %lld bytes, and says that the file is too large\n",
                ok ? "ok" : "FAIL", static_cast<long long>(limit));
    return ok ? 0 : 1;
}
