// What the companions share: the fatal path, standard streams read and
// written through checked loops, the lexical rules of a script (script.h), the
// host's byte order and the words for a bad command line. cmdpack, one file by
// design, keeps its own.
#pragma once

#include <getopt.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "script.h"

#if !defined(__BYTE_ORDER__) || !defined(__ORDER_BIG_ENDIAN__) || !defined(__ORDER_LITTLE_ENDIAN__)
#error "the host's byte order is unknown: __BYTE_ORDER__ is not defined"
#elif __BYTE_ORDER__ != __ORDER_BIG_ENDIAN__ && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the host's byte order is neither big- nor little-endian"
#endif

namespace companion {

constexpr bool hostBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// The program's name in its messages.
inline const char* program = "";

// A standard stream that failed ends the program with status 2, as a file
// that cannot be read or written does in each companion.
[[noreturn]] inline void fatal(const char* what, int error) {
    std::fprintf(stderr, "%s: %s: %s\n", program, what, std::strerror(error));
    std::exit(2);
}

// Waits until fd is ready, for a stream left in non-blocking mode.
inline void await(int fd, short event) {
    pollfd ready = {fd, event, 0};
    while (poll(&ready, 1, -1) < 0)
        if (errno != EINTR) fatal(event == POLLIN ? "read error" : "write error", errno);
}

// Writes all of data to standard output, or ends the program.
inline void writeOut(const unsigned char* data, std::size_t size) {
    while (size > 0) {
        ssize_t written = write(STDOUT_FILENO, data, size);
        if (written >= 0) {
            data += written;
            size -= static_cast<std::size_t>(written);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            await(STDOUT_FILENO, POLLOUT);
        } else if (errno != EINTR) {
            fatal("write error", errno);
        }
    }
}

// Writes all of data to fd; false with errno set where a write fails.
inline bool writeAll(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0 && errno != EINTR) return false;
        if (written > 0) {
            data += written;
            size -= static_cast<std::size_t>(written);
        }
    }
    return true;
}

// Reads what fd has, up to size bytes: the count, 0 at the end, or -1 with
// errno set on an error.
inline ssize_t readSome(int fd, unsigned char* data, std::size_t size) {
    for (;;) {
        ssize_t got = read(fd, data, size);
        if (got >= 0) return got;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            await(fd, POLLIN);
        else if (errno != EINTR)
            return -1;
    }
}

// Standard output through a fixed buffer, written out in blocks of at most
// block bytes: a program that writes little leaves the rest of the buffer's
// pages untouched, and so out of its memory.
class Output {
public:
    explicit Output(std::size_t most = sizeof buffer) : block(std::min(most, sizeof buffer)) {}
    void put(const void* data, std::size_t size) {
        if (size > block - used) flush();
        if (size > block) {
            writeOut(static_cast<const unsigned char*>(data), size);
            return;
        }
        std::memcpy(buffer + used, data, size);
        used += size;
    }
    void put(char c) { put(&c, 1); }
    void put(const char* text) { put(text, std::strlen(text)); }
    void putNumber(unsigned long long value) {
        char digits[20];
        std::size_t count = sizeof digits;
        do digits[--count] = static_cast<char>('0' + value % 10);
        while ((value /= 10) != 0);
        put(digits + count, sizeof digits - count);
    }
    void flush() {
        writeOut(buffer, used);
        used = 0;
    }
    // Room for size more bytes (at most a block's), to be filled through the
    // pointer and handed back with commit, at where they end: one check for a
    // whole line or record instead of one for each piece.
    unsigned char* reserve(std::size_t size) {
        if (size > block - used) flush();
        return buffer + used;
    }
    void commit(const unsigned char* stop) { used = static_cast<std::size_t>(stop - buffer); }

private:
    unsigned char buffer[64 * 1024];
    std::size_t block;
    std::size_t used = 0;
};

// Writes the help or the version and ends with status 0; a failed write is an
// error like any other.
inline int tell(Output& out, std::initializer_list<const char*> texts) {
    for (const char* text : texts) out.put(text);
    out.flush();
    return 0;
}

// A bad command line: the reason, the usage line, status 2.
[[noreturn, gnu::format(printf, 2, 3)]] inline void usageError(const char* usage, const char* format, ...) {
    std::fprintf(stderr, "%s: ", program);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "\n%s", usage);
    std::exit(2);
}

// Says what getopt_long, called with opterr = 0 and an option string that
// starts with ':', found wrong when it returned result ('?' or ':'), in the
// words of the GNU tools.
[[noreturn]] inline void badOption(const char* usage, int result, char** argv, const option* options) {
    // The word at fault is the last one taken, unless a cluster of short
    // options is still being read; a long option's is the one that names it.
    const char* word = argv[optind - 1];
    int length = static_cast<int>(std::strcspn(word, "="));
    bool dashed = std::strncmp(word, "--", 2) == 0 && length > 2;
    int matches = 0;
    const option* named = nullptr;
    if (dashed) {
        for (const option* o = options; o->name && matches != -1; ++o) {
            if (std::strncmp(o->name, word + 2, static_cast<std::size_t>(length - 2)) != 0) continue;
            named = o;
            matches = std::strlen(o->name) == static_cast<std::size_t>(length - 2) ? -1 : matches + 1;
        }
    }
    if (!dashed || (optopt != 0 && !(named && named->val == optopt))) {
        if (result == ':') usageError(usage, "option requires an argument -- '%c'", optopt);
        usageError(usage, "invalid option -- '%c'", optopt);
    }
    if (result == ':') usageError(usage, "option '%.*s' requires an argument", length, word);
    if (optopt != 0) usageError(usage, "option '%.*s' doesn't allow an argument", length, word);
    if (matches > 1) usageError(usage, "option '%.*s' is ambiguous", length, word);
    usageError(usage, "unrecognized option '%.*s'", length, word);
}

}  // namespace companion
