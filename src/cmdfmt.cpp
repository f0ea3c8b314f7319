// cmdfmt: lays out command scripts in the one layout of the family, changing
// white space only, and only where cmdpack reads it as white space, so that
// the formatted script packs to exactly the records of the original.
//
// It reads with cmdlint's checker, which hands it each command as cmdpack
// reads it (its letter's place, where its last argument ends, its text): a
// script where cmdpack stops gets cmdlint's error and is not formatted. The
// bytes between and inside the commands are read a second time, from the
// same file, and written with the layout's white space instead of their own:
//  - one command a line, at its start; the letter, the prefix and the numbers
//    one space apart, a sign joined to its digits;
//  - an "i"'s text one space after its year, its bytes kept to its line's end,
//    where cmdpack takes them, even from a later line; the white space that
//    cmdpack drops after a full text of 255 bytes is dropped;
//  - a comment on a line of its own at the line's start, one after a command
//    one space after it, its trailing white space dropped; runs of blank lines
//    become one; the file ends in one newline.
// A line ends as the file's first line does, in CRLF or LF; a text keeps its
// own line end, whose carriage return, if any, is a byte of the text.
//
// The output goes to a new file (beside the original with -w, else in the
// temporary directory) and is compared with the original as it is written, so
// that memory stays flat; standard input that is not a file is first copied
// to one.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "checker.h"
#include "companion.h"
#include "rewrite.h"

#ifndef CMDPACK_VERSION
#define CMDPACK_VERSION "unknown"
#endif

namespace {

using companion::isWhite;

// A failure of a file's read or write: its reason, which ends that file.
struct Failure {
    const char* reason;
};
// A script where cmdpack stops, which is left as it is.
struct Unformatted {};

// The bytes of a file, read at any offset through a fixed window.
class Bytes {
public:
    explicit Bytes(int descriptor) : fd(descriptor) {}

    // The bytes held from offset on, held of them: at least one, unless the
    // file ends at offset.
    const unsigned char* from(std::uint64_t offset, std::size_t& held) {
        if (offset < base || offset >= base + size) {
            base = offset;
            size = 0;
            for (;;) {
                ssize_t got = pread(fd, window, sizeof window, static_cast<off_t>(offset));
                if (got >= 0) {
                    size = static_cast<std::size_t>(got);
                    break;
                }
                if (errno != EINTR) throw Failure{std::strerror(errno)};
            }
        }
        held = static_cast<std::size_t>(base + size - offset);
        return window + (offset - base);
    }

private:
    int fd;
    std::uint64_t base = 0;
    std::size_t size = 0;
    unsigned char window[64 * 1024];
};

// The formatted bytes: written to a file, if one is given, and compared with
// the original's as they go.
class Formatted {
public:
    Formatted(int original, int to) : before(original), fd(to) {}

    void put(const unsigned char* bytes, std::size_t count) {
        while (count > 0) {
            std::size_t room = std::min(count, sizeof buffer - used);
            std::memcpy(buffer + used, bytes, room);
            used += room;
            bytes += room;
            count -= room;
            if (used == sizeof buffer) flush();
        }
    }
    void put(unsigned char c) {
        buffer[used++] = c;
        if (used == sizeof buffer) flush();
    }
    void put(const char* text) { put(reinterpret_cast<const unsigned char*>(text), std::strlen(text)); }
    // Room for size bytes (at most the buffer's), filled through the pointer
    // and handed back with commit at where they end.
    unsigned char* reserve(std::size_t size) {
        if (size > sizeof buffer - used) flush();
        return buffer + used;
    }
    void commit(const unsigned char* stop) {
        used = static_cast<std::size_t>(stop - buffer);
        if (used == sizeof buffer) flush();
    }

    // Whether the bytes differ from the original's, all of them written.
    bool finish() {
        flush();
        std::size_t held;
        before.from(offset, held);
        return differs || held > 0;
    }

private:
    void flush() {
        for (std::size_t compared = 0; !differs && compared < used;) {
            std::size_t held;
            const unsigned char* original = before.from(offset + compared, held);
            held = std::min(held, used - compared);
            differs = held == 0 || std::memcmp(original, buffer + compared, held) != 0;
            compared += held;
        }
        for (std::size_t written = 0; fd >= 0 && written < used;) {
            ssize_t n = write(fd, buffer + written, used - written);
            if (n < 0 && errno != EINTR) throw Failure{std::strerror(errno)};
            if (n > 0) written += static_cast<std::size_t>(n);
        }
        offset += used;
        used = 0;
    }

    Bytes before;
    int fd;
    std::uint64_t offset = 0;  // of the buffer's first byte
    bool differs = false;
    unsigned char buffer[64 * 1024];
    std::size_t used = 0;
};

// The layout: a sink of the checker's records, which writes the bytes up to
// the end of each command as it comes.
class Layout : public checker::Sink {
public:
    Layout(const char* file, int original, Formatted& to) : name(file), in(original), firstLine(original), out(to) {
        records = true;
        windows = true;
    }

    void diagnostic(const checker::Diagnostic& d) override {
        if (checker::codes[d.code].severity != checker::Severity::error || failed) return;
        failed = true;
        std::string message = checker::textForm(name, d, false, false, false);
        std::fputs(message.c_str(), stderr);
    }

    bool record(const checker::Record& r) override {
        if (r.stops || failed) return false;
        between(r.letter.offset);
        command(r);
        return true;
    }

    // The rest of the file after the last command.
    void finish() {
        between(UINT64_MAX);
        if (any) endLine(afterText);
    }

    bool failed = false;  // cmdpack stops on the script

private:
    // The white space and comments before offset, or the end of the file.
    void between(std::uint64_t until) {
        while (at < until) {
            std::size_t held;
            const unsigned char* p = in.from(at, held);
            if (held == 0) break;
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(held, until - at)), i = 0;
            for (; i < n && p[i] != '#'; ++i) newlines += p[i] == '\n';
            at += i;
            if (i < n) comment();
        }
    }

    // What stands between the last thing laid out and the next, which is a
    // comment or not.
    void separate(bool isComment) {
        std::uint64_t lines = newlines;
        newlines = 0;
        if (!any) {
            any = true;
            return;
        }
        if (isComment && lines == 0) {
            out.put(' ');
            return;
        }
        endLine(afterText);
        if (lines >= 2) endLine(false);
        afterText = false;
    }

    // A comment, at its "#", through its last byte that is not white space;
    // its newline stays, for the next gap.
    void comment() {
        separate(true);
        std::uint64_t start = at, last = at;
        for (;;) {
            std::size_t held;
            const unsigned char* p = in.from(at, held);
            if (held == 0) break;
            auto* newline = static_cast<const unsigned char*>(std::memchr(p, '\n', held));
            std::size_t run = newline ? static_cast<std::size_t>(newline - p) : held;
            for (std::size_t i = run; i > 0; --i)
                if (!isWhite(p[i - 1])) {
                    last = at + i - 1;
                    break;
                }
            at += run;
            if (newline) break;
        }
        copy(start, last + 1);
        decide(false, 0);
    }

    // A command, from its letter to the end of its last argument.
    void command(const checker::Record& r) {
        separate(false);
        at = r.letter.offset;
        std::size_t held;
        const unsigned char* p = in.from(at, held);
        if (r.end - at <= std::min<std::size_t>(held, shortCommand)) return shortOne(r, p);
        copy(at, at + 1);
        ++at;
        bool full = false;
        if (r.command != 'p') {
            skipWhite();
            out.put(' ');
            copy(at, at + 1);
            ++at;
            for (int n = r.command == 'a' || r.command == 'i' ? 4 : 1; n > 0; --n) number();
            if (r.hasText) full = text();
        }
        if (at != r.end && !full) lost();
        at = r.end;
        decide(r.hasText && afterText, textLast);
    }

    // A command that the window holds whole, most are: laid out from its
    // bytes at p in one go. Its tokens are what stands between its white
    // space, a sign and its digits one token, but for its text, which runs
    // to its end, less the blanks dropped after a full one.
    static constexpr std::size_t shortCommand = 4096;
    void shortOne(const checker::Record& r, const unsigned char* p) {
        auto size = static_cast<std::size_t>(r.end - r.letter.offset);
        // Each token gains at most its space.
        unsigned char* o = out.reserve(2 * size);
        *o++ = p[0];
        std::size_t i = 1;
        if (r.command != 'p') {
            while (isWhite(p[i])) ++i;
            *o++ = ' ';
            *o++ = p[i++];
            for (int n = r.command == 'a' || r.command == 'i' ? 4 : 1; n > 0; --n) {
                while (isWhite(p[i])) ++i;
                *o++ = ' ';
                if (p[i] == '+' || p[i] == '-') {
                    *o++ = p[i++];
                    while (isWhite(p[i])) ++i;
                }
                while (i < size && p[i] >= '0' && p[i] <= '9') *o++ = p[i++];
            }
        }
        if (r.hasText) {
            while (isWhite(p[i])) ++i;
            std::size_t length = std::min(companion::longestText, size - i);
            *o++ = ' ';
            std::memcpy(o, p + i, length);
            o += length;
            textLast = p[i + length - 1];
            afterText = textLast == '\r' || length < companion::longestText;
            i = size;
        }
        if (i != size) lost();
        out.commit(o);
        at = r.end;
        decide(r.hasText && afterText, textLast);
    }

    // A number: its sign joined to its digits.
    void number() {
        skipWhite();
        out.put(' ');
        if (byte() == '+' || byte() == '-') {
            copy(at, at + 1);
            ++at;
            skipWhite();
        }
        for (;;) {
            std::size_t held;
            const unsigned char* p = in.from(at, held);
            std::size_t digits = 0;
            while (digits < held && p[digits] >= '0' && p[digits] <= '9') ++digits;
            out.put(p, digits);
            at += digits;
            if (digits < held || held == 0) return;
        }
    }

    // An "i"'s text, to its line's end or its 255th byte; whether it is full.
    bool text() {
        skipWhite();
        out.put(' ');
        std::size_t taken = 0;
        unsigned char last = 0;
        while (taken < companion::longestText) {
            std::size_t held;
            const unsigned char* p = in.from(at, held);
            if (held == 0) break;
            held = std::min(held, companion::longestText - taken);
            auto* newline = static_cast<const unsigned char*>(std::memchr(p, '\n', held));
            std::size_t run = newline ? static_cast<std::size_t>(newline - p) : held;
            out.put(p, run);
            if (run > 0) last = p[run - 1];
            taken += run;
            at += run;
            if (newline) break;
        }
        bool full = taken == companion::longestText;
        // A text keeps its own line end; only after a full one, whose last
        // byte is no carriage return, does a line end of the file's follow.
        afterText = last == '\r' || !full;
        textLast = last;
        return full;
    }

    // The line end, once the first thing is laid out: a text's own, where the
    // first line ends in it, else the file's first line's. The formatted file
    // then decides the same.
    void decide(bool textEnd, unsigned char last) {
        if (decided) return;
        decided = true;
        if (textEnd) {
            crlf = last == '\r';
            return;
        }
        unsigned char previous = 0;
        for (std::uint64_t offset = 0;;) {
            std::size_t held;
            const unsigned char* p = firstLine.from(offset, held);
            if (held == 0) return;
            if (auto* newline = static_cast<const unsigned char*>(std::memchr(p, '\n', held))) {
                if (newline > p) previous = newline[-1];
                crlf = previous == '\r';
                return;
            }
            previous = p[held - 1];
            offset += held;
        }
    }

    // A line end: a text's own newline, or the file's line end.
    void endLine(bool ownNewline) {
        if (crlf && !ownNewline) out.put('\r');
        out.put('\n');
    }

    [[noreturn]] static void lost() {
        std::fputs("cmdfmt: internal error: the layout lost its place in a command\n", stderr);
        std::abort();
    }

    int byte() {
        std::size_t held;
        const unsigned char* p = in.from(at, held);
        return held > 0 ? *p : -1;
    }
    void skipWhite() {
        for (int c; (c = byte()) >= 0 && isWhite(static_cast<unsigned char>(c));) ++at;
    }
    // The original's bytes from offset to end.
    void copy(std::uint64_t offset, std::uint64_t end) {
        while (offset < end) {
            std::size_t held;
            const unsigned char* p = in.from(offset, held);
            if (held == 0) return;
            held = static_cast<std::size_t>(std::min<std::uint64_t>(held, end - offset));
            out.put(p, held);
            offset += held;
        }
    }

    const char* name;
    Bytes in, firstLine;
    Formatted& out;
    std::uint64_t at = 0;        // the bytes before it are laid out
    std::uint64_t newlines = 0;  // since the last thing laid out
    bool any = false;            // something is laid out
    bool afterText = false;      // it ended in a text, whose own line end comes next
    bool decided = false;
    unsigned char textLast = 0;  // the last byte of the last text
    bool crlf = false;  // lines end in CRLF

};

// ---- The command line ----------------------------------------------------------

const char usage[] = "usage: cmdfmt [-l] [-w] [-d] [--check] [FILE]...\n";

const char help[] =
    "Lays out command scripts in one layout, changing only the white space that\n"
    "cmdpack reads as white space: the formatted script packs to the same\n"
    "records. With no FILE, or a FILE -, it formats standard input to standard\n"
    "output. A script where cmdpack stops is left as it is, with cmdlint's error.\n"
    "\n"
    "  -l             list the files whose layout differs from cmdfmt's\n"
    "  -w             write the result back to each file that differs (safely:\n"
    "                 a new file beside it, renamed over it)\n"
    "  -d             print a unified diff of each file that differs\n"
    "      --check    print nothing; exit 1 where a file would change\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "Exit status: 0 when all is well, 1 when a file has an error (or, with --check,\n"
    "would change), 2 on a bad option, a file that cannot be read or written.\n";

struct Settings {
    bool list = false, write = false, diff = false, check = false;
    bool quiet() const { return list || write || diff || check; }  // no formatted output
};
Settings settings;

companion::Output out;

// A new file in the temporary directory, unlinked at once: it lives as long
// as its descriptor.
int scratchFile() {
    const char* directory = std::getenv("TMPDIR");
    std::string path = std::string(directory && *directory ? directory : "/tmp") + "/cmdfmt.XXXXXX";
    int fd = mkostemp(&path[0], O_CLOEXEC);
    if (fd < 0) throw Failure{std::strerror(errno)};
    unlink(path.c_str());
    return fd;
}

// The bytes of a file, from offset 0, to standard output.
void copyOut(int fd) {
    Bytes bytes(fd);
    for (std::uint64_t offset = 0;;) {
        std::size_t held;
        const unsigned char* p = bytes.from(offset, held);
        if (held == 0) return;
        out.put(p, held);
        offset += held;
    }
}

// Runs diff -u on the original and the formatted file, labelled with the
// file's name both, which patch -p0 applies.
void diff(const char* name, int original, int formatted) {
    out.flush();
    std::fflush(stdout);
    pid_t child = fork();
    if (child < 0) throw Failure{std::strerror(errno)};
    if (child == 0) {
        // Out of the way of 3 and 4 first, then there.
        int a = fcntl(original, F_DUPFD, 10), b = fcntl(formatted, F_DUPFD, 10);
        if (a < 0 || b < 0 || dup2(a, 3) < 0 || dup2(b, 4) < 0) _exit(127);
        execlp("diff", "diff", "-u", "--label", name, "--label", name, "/dev/fd/3", "/dev/fd/4",
               static_cast<char*>(nullptr));
        std::fprintf(stderr, "cmdfmt: diff: %s\n", std::strerror(errno));
        _exit(127);
    }
    int status;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) throw Failure{std::strerror(errno)};
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) throw Failure{"diff failed"};
}

// Formats one file, or standard input for a null path; returns its status.
int format(const char* path) {
    const char* name = path ? path : "<stdin>";
    int fd = -1, spool = -1, scratch = -1;
    companion::Rewrite rewrite;
    int status = 0;
    try {
        fd = path ? open(path, O_RDONLY | O_CLOEXEC) : STDIN_FILENO;
        if (fd < 0) throw Failure{std::strerror(errno)};
        struct stat file;
        if (fstat(fd, &file) != 0) throw Failure{std::strerror(errno)};
        if (S_ISDIR(file.st_mode)) throw Failure{std::strerror(EISDIR)};
        if (!path && settings.write) throw Failure{"standard input cannot be written back"};
        int original = fd;
        // The checker reads from where the descriptor stands, the layout from
        // the file's start: standard input is copied unless they are one.
        if (!S_ISREG(file.st_mode) || lseek(fd, 0, SEEK_CUR) != 0) {
            if (settings.write) throw Failure{"not a regular file"};
            // A pipe or a terminal is read once: into a file, to be read twice.
            original = spool = scratchFile();
            unsigned char chunk[64 * 1024];
            for (ssize_t got; (got = companion::readSome(fd, chunk, sizeof chunk)) != 0;) {
                if (got < 0) throw Failure{std::strerror(errno)};
                for (ssize_t written = 0; written < got;) {
                    ssize_t n = write(spool, chunk + written, static_cast<std::size_t>(got - written));
                    if (n < 0 && errno != EINTR) throw Failure{std::strerror(errno)};
                    if (n > 0) written += n;
                }
            }
        }
        int to = -1;
        if (settings.write) {
            if (const char* reason = rewrite.begin(path)) throw Failure{reason};
            to = rewrite.descriptor();
        } else if (!settings.list && !settings.check) {
            to = scratch = scratchFile();
        }
        Formatted formatted(original, to);
        Layout layout(name, original, formatted);
        checker::Options options;
        options.disabled = ~checker::Codes{0};  // errors alone are looked at
        int error = 0;
        // The checker reads the file from its start on: a spooled one is
        // read through a descriptor of its own, which pread leaves alone.
        if (spool >= 0) lseek(spool, 0, SEEK_SET);
        checker::check(checker::Source{original}, options, layout, error);
        if (error != 0) throw Failure{std::strerror(error)};
        if (layout.failed) throw Unformatted{};
        layout.finish();
        bool differs = formatted.finish();
        if (settings.list && differs) {
            out.put(name);
            out.put('\n');
        }
        if (settings.diff && differs) diff(name, original, to);
        if (settings.write && differs) {
            if (const char* reason = rewrite.commit()) throw Failure{reason};
        }
        if (!settings.quiet()) copyOut(to);
        if (settings.check && differs) status = 1;
    } catch (Unformatted&) {
        status = 1;
    } catch (Failure& failure) {
        out.flush();
        std::fprintf(stderr, "cmdfmt: %s: %s\n", name, failure.reason);
        status = 2;
    }
    for (int open : {path ? fd : -1, spool, scratch})
        if (open >= 0) close(open);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    companion::program = "cmdfmt";
    companion::streamFailure = 2;
    enum { checkOption = 256, versionOption };
    const option options[] = {
        {"check", no_argument, nullptr, checkOption},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, versionOption},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    for (int option; (option = getopt_long(argc, argv, ":lwdh", options, nullptr)) != -1;) {
        switch (option) {
        case 'l': settings.list = true; break;
        case 'w': settings.write = true; break;
        case 'd': settings.diff = true; break;
        case checkOption: settings.check = true; break;
        case 'h': return companion::tell(out, {usage, help});
        case versionOption: return companion::tell(out, {"cmdfmt " CMDPACK_VERSION "\n"});
        default: companion::badOption(usage, option, argv, options);
        }
    }
    int status = 0;
    if (optind == argc) status = format(nullptr);
    for (int i = optind; i < argc; ++i) {
        int one = format(std::strcmp(argv[i], "-") == 0 ? nullptr : argv[i]);
        status = std::max(status, one);
    }
    out.flush();
    return status;
}
