// Preloaded into a program that rewrites files (fmt.py): each file that
// mkostemp makes is followed at once by SIGTERM, raised in the program before
// mkostemp returns. Where the program lets signals through between making a
// file and holding its name for removal, the handler runs then, finds no name
// and ends it, and the file stays; where it holds them off, the signal comes
// once the name is held, and the file is removed. Without a race, every run.
#include <dlfcn.h>
#include <signal.h>

namespace {

int raisingAfter(const char* name, char* path, int flags) {
    using Make = int (*)(char*, int);
    // The next library's function of that name: the C library's.
    auto make = reinterpret_cast<Make>(dlsym(RTLD_NEXT, name));
    int fd = make(path, flags);
    if (fd >= 0) raise(SIGTERM);
    return fd;
}

}  // namespace

// Both names: a build with 64-bit file offsets calls mkostemp64.
extern "C" int mkostemp(char* path, int flags) { return raisingAfter("mkostemp", path, flags); }
extern "C" int mkostemp64(char* path, int flags) { return raisingAfter("mkostemp64", path, flags); }
