// cmdfmt: lays out command scripts in the one layout of the family (layout.h),
// as gofmt does: standard input to standard output, or each file named, with
// -l to list those that differ, -w to write them back, -d to show the diff and
// --check to fail where one would change.
//
// The output goes to a new file (beside the original with -w, else in the
// temporary directory) and is compared with the original as it is written, so
// that memory stays flat; a script in the layout is its own output, and is
// not written again. Standard input that is not a file is first copied to one,
// as far as cmdpack reads it.

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "checker.h"
#include "fixes.h"
#include "companion.h"
#include "layout.h"
#include "rewrite.h"

#ifndef CMDPACK_VERSION
#define CMDPACK_VERSION "unknown"
#endif

namespace {

using companion::isWhite;

using layout::Failure;

// A script where cmdpack stops, which is left as it is.
struct Unformatted {};

// What cmdlint says of the command where cmdpack stops, up to the error, on
// standard error: the warnings on its lines before the error most often say
// why ("0x1F" is read as the number 0 and then a command "x"), and where one
// of them has a certain fix, a note says that cmdlint --fix makes it. The
// script is read a second time for them, with the warnings on, and they are
// written as they come.
class Explaining : public checker::Sink {
public:
    Explaining(const char* file, const layout::Result& laid, int fd, std::uint64_t bytes)
        : name(file), fromLine(laid.commandLine), stopsAt(laid.stopsAt), original(fd),
          certain(checker::Options{}, read, bytes, [this](const checker::Fix& fix) {
              if (fixes++ == 0) first = fix;
          }) {
        windows = true;
        records = true;
    }

    void diagnostic(const checker::Diagnostic& d) override {
        if (done || d.position.line < fromLine || d.position.offset > stopsAt) return;
        std::fputs(checker::textForm(name, d, false, false, true).c_str(), stderr);
        certain.diagnostic(d);
        done = checker::codes[d.code].severity == checker::Severity::error;
    }
    bool record(const checker::Record&) override { return !done; }

    // The note, after the diagnostics, where a certain fix is among them:
    // path is the file that cmdlint --fix is to be given, if any.
    void finish(const char* path) {
        certain.end();
        if (fixes == 0) return;
        // "Write 0x1F as 31", after a colon: "write 0x1F as 31".
        std::string what = first.title;
        if (!what.empty() && what[0] >= 'A' && what[0] <= 'Z') what[0] = static_cast<char>(what[0] - 'A' + 'a');
        if (fixes > 1) what += " (and " + std::to_string(fixes - 1) + " more)";
        std::fprintf(stderr, "%s:%llu:%llu: note: cmdlint --fix %s makes the certain fix: %s\n", name,
                     static_cast<unsigned long long>(first.at.line), static_cast<unsigned long long>(first.at.column),
                     path ? path : "FILE", what.c_str());
    }

private:
    const char* name;
    std::uint64_t fromLine, stopsAt;
    int original;
    bool done = false;  // the error is written
    checker::ReadAt read = [this](std::uint64_t offset, unsigned char* into, std::size_t count) {
        ssize_t got = pread(original, into, count, static_cast<off_t>(offset));
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    };
    checker::Fixes certain;
    std::uint64_t fixes = 0;
    checker::Fix first;
};

// Says why cmdpack stops on the script in the file original.
void explain(int original, const char* name, const char* path, const layout::Result& laid) {
    struct stat file;
    if (fstat(original, &file) != 0 || lseek(original, 0, SEEK_SET) != 0) throw Failure{std::strerror(errno)};
    Explaining explaining(name, laid, original, static_cast<std::uint64_t>(file.st_size));
    int error = 0;
    checker::check(checker::Source{original}, checker::Options{}, explaining, error);
    if (error != 0) throw Failure{std::strerror(error)};
    explaining.finish(path);
}

// ---- The command line ----------------------------------------------------------

const char usage[] = "usage: cmdfmt [-l] [-w] [-d] [--check] [FILE]...\n";

const char help[] =
    "Lays out command scripts in one layout, changing only the white space that\n"
    "cmdpack reads as white space (and a comment's trailing blanks): the\n"
    "formatted script packs to the same records. With no FILE, or a FILE -, it\n"
    "formats standard input to standard output. A script where cmdpack stops is\n"
    "left as it is, and nothing of it written, with cmdlint's error, the warnings\n"
    "before it on its command's lines, and where they have a certain fix, a note\n"
    "that cmdlint --fix makes it.\n"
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

// The bytes of a file, from offset 0, to standard output: copied by the
// kernel, or else through a buffer.
void copyOut(int fd) {
    out.flush();
    off_t offset = 0;
    for (ssize_t sent; (sent = sendfile(STDOUT_FILENO, fd, &offset, 1 << 30)) != 0;) {
        if (sent > 0) continue;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            companion::await(STDOUT_FILENO, POLLOUT);
            continue;
        }
        if (errno != EINVAL && errno != ENOSYS) companion::fatal("write error", errno);
        unsigned char chunk[64 * 1024];
        for (ssize_t got; (got = pread(fd, chunk, sizeof chunk, offset)) != 0; offset += got) {
            if (got < 0) {
                if (errno != EINTR) throw Failure{std::strerror(errno)};
                got = 0;
            }
            out.put(chunk, static_cast<std::size_t>(got));
        }
        return;
    }
}

// A script that is read once (a pipe, a terminal), read into the file spool
// as cmdpack reads it: to its end, or to where cmdpack stops and the rest of
// that line that the error shows (its window), past which nothing is read.
// Endless input that cmdpack stops on ends there.
void spoolScript(int fd, int spool) {
    struct Stop : checker::Sink {
        Stop() {
            records = true;
            windows = true;
        }
        void diagnostic(const checker::Diagnostic&) override {}
        bool record(const checker::Record& r) override { return !r.stops; }
    } stop;
    checker::Options options;
    options.disabled = ~checker::Codes{0};
    checker::Source source{fd};
    source.keep = spool;
    int error = 0;
    checker::check(source, options, stop, error);
    if (error != 0) throw Failure{std::strerror(error)};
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
        // The file as it is read: -w puts the result in its place only where
        // it is still so.
        struct stat file;
        if (fstat(fd, &file) != 0) throw Failure{std::strerror(errno)};
        if (S_ISDIR(file.st_mode)) throw Failure{std::strerror(EISDIR)};
        if (!path && settings.write) throw Failure{"standard input cannot be written back"};
        int original = fd;
        // The checker reads from where the descriptor stands, the layout from
        // the file's start: standard input is copied unless they are one.
        if (!S_ISREG(file.st_mode) || lseek(fd, 0, SEEK_CUR) != 0) {
            if (settings.write) throw Failure{"not a regular file"};
            std::string why;
            original = spool = companion::scratchFile(why);
            if (spool < 0) throw Failure{why};
            spoolScript(fd, spool);
        }
        int to = -1;
        if (settings.write) {
            if (const char* reason = rewrite.begin(path, file)) throw Failure{reason};
            to = rewrite.descriptor();
        } else if (settings.diff || !settings.quiet()) {
            // The result is shown, as a diff or whole: it is written to a file first.
            std::string why;
            to = scratch = companion::scratchFile(why);
            if (to < 0) throw Failure{why};
        }
        layout::Result laid = layout::lay(original, to, settings.quiet(), name, true);
        if (laid.stops) {
            out.flush();
            explain(original, name, path, laid);
            throw Unformatted{};
        }
        bool differs = laid.differs;
        if (settings.list && differs) {
            out.put(name);
            out.put('\n');
        }
        if (settings.diff && differs) {
            out.flush();
            if (const char* reason = companion::diff(name, original, to)) throw Failure{reason};
        }
        if (settings.write && differs) {
            if (const char* reason = rewrite.commit()) throw Failure{reason};
        }
        // A script in the layout is its own output, which the layout does not write.
        if (!settings.quiet()) copyOut(differs ? to : original);
        if (settings.check && differs) status = 1;
    } catch (Unformatted&) {
        status = 1;
    } catch (Failure& failure) {
        out.flush();
        // Whatever failed, a file that changed while it was rewritten is said to be left as it is.
        const char* reason = settings.write && rewrite.changed() ? companion::changedReason : failure.reason.c_str();
        std::fprintf(stderr, "cmdfmt: %s: %s\n", name, reason);
        status = 2;
    }
    for (int open : {path ? fd : -1, spool, scratch})
        if (open >= 0) close(open);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    companion::program = "cmdfmt";
    companion::guardRewrites();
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
