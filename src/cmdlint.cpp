// cmdlint: reads command scripts by the rules cmdpack follows and reports, as a
// compiler does, each place where cmdpack stops (an error) and each place where
// it reads something that is most likely a slip (a warning), with its line and
// column. With --map it lists instead where each record that cmdpack writes
// begins in its output, where its command stands in the script and how many of
// its bytes are written. With --lsp
// it is a language server (the lsp files) over the same checker (checker.cpp).
//
// This file is the command line: its options, and the sinks that write the
// checker's diagnostics and records in the text, gnu, json and --map forms.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <algorithm>

#include "checker.h"
#include "fixes.h"
#include "lsp.h"
#include "rewrite.h"

#ifndef CMDPACK_VERSION
#define CMDPACK_VERSION "unknown"
#endif

namespace {

using namespace checker;

enum class Format { text, gnu, json };

struct Settings {
    Format format = Format::text;
    bool color = false;
    bool map = false;
    bool diff = false;            // --fix --diff: the diff on standard output
    std::uint64_t maxErrors = 0;  // the errors shown of a file before its report ends; 0: no limit
    Options options;
};
Settings settings;

// The diagnostics shown, over all the files, for the total: a warning that
// fails the run is shown as an error, and counted as one.
std::uint64_t errorsShown = 0, warningsShown = 0;

// Diagnostics are written in blocks of 16 KiB: larger ones would add pages
// of memory to the command line and save no time worth having.
companion::Output out(16 * 1024);

std::string at(const Position& position) {
    return std::to_string(position.line) + ":" + std::to_string(position.column);
}

// The diagnostics of one file in the form asked for, on standard output (on
// standard error with --map, whose list is on standard output, and with
// --diff, whose diff is). With --max-errors the report ends at the file's
// last error allowed: the diagnostics after it are dropped, and the check
// ends at the next command.
class Printer : public Sink {
public:
    explicit Printer(const char* file) : name(file) {
        windows = settings.format == Format::text && !settings.map;
        records = settings.map || settings.maxErrors != 0;
    }

    void diagnostic(const Diagnostic& d) override {
        if (stopped) return;
        // A warning that fails the run is an error, named by its option, as
        // in gcc: "error: ... [-Werror=CODE]".
        bool made = codes[d.code].severity == Severity::warning && (settings.options.failing & bit(d.code));
        bool error = codes[d.code].severity == Severity::error || made;
        const char* severity = error ? "error" : "warning";
        ++(error ? errorsShown : warningsShown);
        errors += error;
        stopped = error && errors == settings.maxErrors;
        line.clear();
        if (settings.map || settings.format != Format::json) {
            // The text form in a UTF-8 locale shows the script's characters
            // as they are; gnu, as --map gives it too, quotes their bytes.
            textForm(line, name, d, settings.color && !settings.map, made, windows);
        } else {
            auto string = [this](const char* value, std::size_t size) {
                jsonString(line, reinterpret_cast<const unsigned char*>(value), size);
            };
            line += "{\"file\": ";
            string(name, std::strlen(name));
            line += ", \"line\": " + std::to_string(d.position.line) + ", \"column\": " +
                    std::to_string(d.position.column) + ", \"offset\": " + std::to_string(d.position.offset) +
                    ", \"severity\": \"" + severity + "\", \"code\": \"" + codes[d.code].name + "\", \"message\": ";
            std::string message = d.message();
            string(message.data(), message.size());
            line += "}\n";
        }
        if (settings.map || settings.diff) {
            std::fputs(line.c_str(), stderr);
        } else {
            out.put(line.data(), line.size());
        }
    }

    // --map: OFFSET FILE:LINE:COLUMN LETTER BYTES.
    bool record(const Record& r) override {
        if (settings.map && !r.past) {
            std::string entry = std::to_string(r.offset) + " " + name + ":" + at(r.letter) + " ";
            quote(entry, &r.command, 1);
            entry += " " + std::to_string(r.written) + "\n";
            out.put(entry.data(), entry.size());
        }
        return !stopped;
    }

    // After the check: where --max-errors ended the report, say so, as gcc does.
    void finish() {
        out.flush();
        if (stopped)
            std::fprintf(stderr, "cmdlint: %s: the report stops at %s (--max-errors=%llu)\n", name,
                         errors == 1 ? "the first error" : ("the first " + std::to_string(errors) + " errors").c_str(),
                         static_cast<unsigned long long>(settings.maxErrors));
    }

private:
    const char* name;
    std::string line;  // the diagnostic being written, its room kept from one to the next
    std::uint64_t errors = 0;
    bool stopped = false;  // the errors allowed are shown
};

// clang's last line, for whoever reads the text form at a terminal: "2 errors
// and 1 warning generated.", nothing where there is nothing to count.
void total() {
    auto count = [](std::uint64_t n, const char* what) {
        return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
    };
    std::string line = errorsShown > 0 ? count(errorsShown, "error") : "";
    if (warningsShown > 0) line += (line.empty() ? "" : " and ") + count(warningsShown, "warning");
    if (!line.empty()) std::fprintf(stderr, "%s generated.\n", line.c_str());
}

// ---- --fix ------------------------------------------------------------------------

// The certain fixes of a file's diagnostics, agreed on and applied as the
// check goes: the file's bytes, read a second time beside the check, with the
// fixes in their places, written through a fixed buffer to a new file opened
// at the first fix, beside the file (or for --diff in the temporary
// directory). It holds the fixes of the last few bytes and the buffer,
// whatever the file's size.
class Fixing : public Sink {
public:
    Fixing(const char* path, int descriptor, const struct stat& file, bool diffOnly)
        : name(path), fd(descriptor), status(file), scratch(diffOnly),
          fixes(settings.options, read, static_cast<std::uint64_t>(file.st_size), [this](const Fix& fix) { apply(fix); }) {}
    Fixing(const Fixing&) = delete;
    Fixing& operator=(const Fixing&) = delete;
    ~Fixing() {
        if (scratch && to >= 0) close(to);
    }

    void diagnostic(const Diagnostic& d) override { fixes.diagnostic(d); }

    // After the check: the fixes still held applied, the rest of the file
    // copied. The new file, or -1 where no fix was applied or one failed;
    // failure then says why.
    int finish() {
        fixes.end();
        if (to >= 0 && failure.empty() && !(copy(UINT64_MAX) && flush())) failure = std::strerror(errno);
        return failure.empty() ? to : -1;
    }

    std::string failure;
    companion::Rewrite rewrite;  // of the file, but for --diff

private:
    void apply(const Fix& fix) {
        if (!failure.empty()) return;
        if (to < 0) {
            if (scratch) {
                to = companion::scratchFile(failure);
            } else if (const char* reason = rewrite.begin(name, status)) {
                failure = reason;
            } else {
                to = rewrite.descriptor();
            }
            if (to < 0) return;
        }
        if (!copy(fix.from) || !put(fix.with.data(), fix.with.size())) failure = std::strerror(errno);
        at = fix.to;
    }

    // The file's bytes from at up to until, or to its end, through a block
    // read ahead; false with errno set on a failure, as for put and flush.
    bool copy(std::uint64_t until) {
        while (at < until) {
            if (at >= aheadAt + aheadSize) {
                ssize_t got = pread(fd, ahead, sizeof ahead, static_cast<off_t>(at));
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) return false;
                if (got == 0) return true;
                aheadAt = at;
                aheadSize = static_cast<std::size_t>(got);
            }
            // at is in the block: from aheadAt, before its end.
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(until, aheadAt + aheadSize) - at);
            if (!put(reinterpret_cast<const char*>(ahead) + (at - aheadAt), n)) return false;
            at += n;
        }
        return true;
    }
    bool put(const char* bytes, std::size_t count) {
        while (count > 0) {
            if (used == sizeof buffer && !flush()) return false;
            std::size_t n = std::min(count, sizeof buffer - used);
            std::memcpy(buffer + used, bytes, n);
            used += n;
            bytes += n;
            count -= n;
        }
        return true;
    }
    bool flush() {
        for (std::size_t written = 0; written < used;) {
            ssize_t n = write(to, buffer + written, used - written);
            if (n < 0 && errno != EINTR) return false;
            if (n > 0) written += static_cast<std::size_t>(n);
        }
        used = 0;
        return true;
    }

    const char* name;
    int fd;
    struct stat status;  // the file's, taken before its first byte was read
    bool scratch;
    // A fix's bytes, from the block read ahead where it holds them: they
    // lie a few bytes past the place where the fixes are written up to.
    ReadAt read = [this](std::uint64_t offset, unsigned char* into, std::size_t count) {
        if (offset >= aheadAt && offset - aheadAt <= aheadSize && count <= aheadSize - (offset - aheadAt)) {
            std::memcpy(into, ahead + (offset - aheadAt), count);
            return count;
        }
        ssize_t got = pread(fd, into, count, static_cast<off_t>(offset));
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    };
    Fixes fixes;
    int to = -1;           // the new file, once a fix is applied
    std::uint64_t at = 0;  // the file's bytes before at are written, with their fixes
    // Blocks of 16 KiB, as the diagnostics are written in.
    unsigned char ahead[16 * 1024];  // the file's bytes from aheadAt
    std::uint64_t aheadAt = 0;
    std::size_t aheadSize = 0;
    unsigned char buffer[16 * 1024];  // the new file's bytes not yet written
    std::size_t used = 0;
};

// cmdlint --fix on a file: its certain fixes applied, written back (or, with
// --diff, shown); then what is left is reported as usual. Returns the status.
int fixFile(const char* name, bool diffOnly) {
    auto failed = [name](const char* reason) {
        out.flush();
        std::fprintf(stderr, "cmdlint: %s: %s\n", name, reason);
        return 2;
    };
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    struct stat file;
    if (fd < 0 || fstat(fd, &file) != 0) return failed(std::strerror(errno));
    struct Closing {
        int fd;
        ~Closing() { close(fd); }
    } closing{fd};
    if (!S_ISREG(file.st_mode)) return failed(S_ISDIR(file.st_mode) ? std::strerror(EISDIR) : "not a regular file");
    Fixing fixing(name, fd, file, diffOnly);
    int error = 0;
    check(Source{fd}, settings.options, fixing, error);
    if (error != 0) return failed(std::strerror(error));
    // The new bytes, or the file's own where nothing is fixed.
    int fixed = fixing.finish();
    if (!fixing.failure.empty()) return failed(fixing.failure.c_str());
    bool changed = fixed >= 0;
    if (!changed) {
        fixed = fd;
    } else if (diffOnly) {
        out.flush();
        if (const char* reason = companion::diff(name, fd, fixed)) return failed(reason);
    }
    // What is left, in the new bytes.
    lseek(fixed, 0, SEEK_SET);
    Printer printer(name);
    int status = check(Source{fixed}, settings.options, printer, error) ? 1 : 0;
    printer.finish();
    if (error != 0) return failed(std::strerror(error));
    if (changed && !diffOnly)
        if (const char* reason = fixing.rewrite.commit()) return failed(reason);
    return status;
}

// ---- The command line ----------------------------------------------------------

const char usage[] = "usage: cmdlint [--format=text|gnu|json] [--color[=auto|always|never]] [-Wno-CODE] "
                     "[-Werror[=CODE]] [--max-errors=N] [--map] [FILE]...\n"
                     "       cmdlint --fix [--diff] [-Wno-CODE] [-Werror[=CODE]] [--format=...] [--max-errors=N] FILE...\n"
                     "       cmdlint --lsp [-Wno-CODE] [-Werror[=CODE]]\n";

const char helpOptions[] =
    "Checks command scripts as cmdpack reads them and reports, with its line and\n"
    "column, each place where cmdpack stops (an error) and each place where it\n"
    "reads what is most likely a slip (a warning). Reads standard input when no\n"
    "FILE is given or a FILE is -.\n"
    "\n"
    "  --format=FORMAT   text (the default: the line and a caret under the column,\n"
    "                    and the total on standard error where it is a terminal),\n"
    "                    gnu (FILE:LINE:COLUMN: error: MESSAGE [CODE]) or json\n"
    "  --color[=WHEN]    auto (the default, and --color alone: on a terminal, unless\n"
    "                    NO_COLOR is set and not empty), always, never\n"
    "  -Wno-CODE         turn the warning CODE off; -WCODE turns it on again\n"
    "  -Werror           make warnings fail the run; -Wno-error undoes it\n"
    "  -Werror=CODE      make the warning CODE fail the run (and turn it on)\n"
    "  -Wno-error=CODE   keep the warning CODE from failing the run, -Werror or not\n"
    "  --max-errors=N    end a file's report at its Nth error (a warning that fails\n"
    "                    the run counts as one); 0, the default, is no limit\n"
    "  --map             list OFFSET FILE:LINE:COLUMN LETTER BYTES for each record\n"
    "                    cmdpack writes: where it begins in cmdpack's output, where\n"
    "                    its command stands, and how many bytes of it are written\n"
    "                    (fewer than whole for the last of a failing script);\n"
    "                    diagnostics go to standard error, in the gnu form\n"
    "  --fix             apply the certain fixes (0x numbers in decimal, the small\n"
    "                    letter for letter-case, a text's trailing blanks, the\n"
    "                    newline after a final comment, the byte order mark) and\n"
    "                    write each FILE back; then report what is left\n"
    "  --diff            with --fix: print the fixes as a diff, write nothing; the\n"
    "                    diagnostics then go to standard error\n"
    "  --lsp             serve the Language Server Protocol on standard input and\n"
    "                    output, for an editor (see cmdlint(1))\n"
    "  -h, --help        show this help and exit\n"
    "      --version     show the version and exit\n";

const char helpDirectives[] =
    "\n"
    "In a script, a comment \"# cmdlint: disable=CODE[,CODE...]\", of at most 512\n"
    "bytes after its \"#\", on a line of its own or after a command, turns those\n"
    "warnings off for the next command after it, or for the whole file before the\n"
    "first.\n"
    "\n"
    "Exit status: 0 when nothing fails, 1 when a file has an error (or, with\n"
    "-Werror, a warning), 2 on a bad option, a file that cannot be read or a\n"
    "write error.\n";

// The usage line, the options, and a line for each code with its summary.
std::string help() {
    std::string text = std::string(usage) + helpOptions;
    for (Severity severity : {Severity::error, Severity::warning}) {
        text += severity == Severity::error ? "\nErrors, where cmdpack stops:\n" : "\nWarnings, each turned off by -Wno-CODE:\n";
        for (const CodeInfo& code : codes) {
            if (code.severity != severity) continue;
            std::string name = code.name;
            text += "  " + name + std::string(name.size() < 14 ? 14 - name.size() : 1, ' ') + code.summary + "\n";
        }
    }
    return text + helpDirectives;
}

}  // namespace

int main(int argc, char** argv) {
    companion::program = "cmdlint";
    enum { formatOption = 256, colorOption, mapOption, lspOption, fixOption, diffOption, maxErrorsOption, versionOption };
    const option options[] = {
        {"format", required_argument, nullptr, formatOption},
        {"color", optional_argument, nullptr, colorOption},
        {"colour", optional_argument, nullptr, colorOption},
        {"map", no_argument, nullptr, mapOption},
        {"lsp", no_argument, nullptr, lspOption},
        {"fix", no_argument, nullptr, fixOption},
        {"diff", no_argument, nullptr, diffOption},
        {"max-errors", required_argument, nullptr, maxErrorsOption},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, versionOption},
        {nullptr, 0, nullptr, 0},
    };
    // Colour by default where the diagnostics go to a terminal: standard
    // output, or standard error with --diff (known once the options are read).
    bool colorAuto = true;
    // A warning's own -Werror= or -Wno-error= counts over -Werror, whatever their order.
    bool allFail = false, lsp = false, forms = false, fix = false;  // forms: --format, --color or --map given
    Codes failOn = 0, failOff = 0;
    opterr = 0;
    for (int option; (option = getopt_long(argc, argv, ":hW:", options, nullptr)) != -1;) {
        switch (option) {
        case formatOption:
            forms = true;
            if (std::strcmp(optarg, "text") == 0)
                settings.format = Format::text;
            else if (std::strcmp(optarg, "gnu") == 0)
                settings.format = Format::gnu;
            else if (std::strcmp(optarg, "json") == 0)
                settings.format = Format::json;
            else
                companion::usageError(usage, "unknown format '%s': text, gnu or json", optarg);
            break;
        case colorOption:
            forms = true;
            colorAuto = optarg == nullptr || std::strcmp(optarg, "auto") == 0;
            if (colorAuto)
                break;
            if (std::strcmp(optarg, "always") == 0)
                settings.color = true;
            else if (std::strcmp(optarg, "never") == 0)
                settings.color = false;
            else
                companion::usageError(usage, "unknown colour setting '%s': auto, always or never", optarg);
            break;
        case 'W': {
            // gcc's forms: -WCODE, -Wno-CODE, -Werror, -Wno-error, -Werror=CODE, -Wno-error=CODE.
            bool no = std::strncmp(optarg, "no-", 3) == 0;
            const char* rest = optarg + (no ? 3 : 0);
            if (std::strcmp(rest, "error") == 0) {
                allFail = !no;
                break;
            }
            bool error = std::strncmp(rest, "error=", 6) == 0;
            const char* name = rest + (error ? 6 : 0);
            int code = codeNamed(name, std::strlen(name));
            if (code < 0) {
                int near = codeNear(name, std::strlen(name));
                if (near >= 0) companion::usageError(usage, "no warning is called '%s'; did you mean '%s'?", name, codes[near].name);
                companion::usageError(usage, "no warning is called '%s'", name);
            }
            if (code < firstWarning)
                companion::usageError(usage, "'%s' is an error's code: errors %s", name,
                                      error ? "always fail the run" : "cannot be turned off");
            Codes one = bit(code);
            if (!error) {
                settings.options.disabled = no ? settings.options.disabled | one : settings.options.disabled & ~one;
            } else if (no) {
                failOff |= one;
                failOn &= ~one;
            } else {
                failOn |= one;
                failOff &= ~one;
                settings.options.disabled &= ~one;
            }
            break;
        }
        case mapOption:
            forms = true;
            settings.map = true;
            break;
        case lspOption: lsp = true; break;
        case fixOption: fix = true; break;
        case diffOption: settings.diff = true; break;
        case maxErrorsOption: {
            // A count in decimal digits, as gcc's -fmax-errors takes it; 0 is no limit.
            char* end = nullptr;
            errno = 0;
            unsigned long long count = std::strtoull(optarg, &end, 10);
            if (*optarg < '0' || *optarg > '9' || *end != 0 || errno != 0)
                companion::usageError(usage, "invalid number of errors '%s' for '--max-errors'", optarg);
            settings.maxErrors = count;
            break;
        }
        case 'h': return companion::tell(out, {help().c_str()});
        case versionOption: return companion::tell(out, {"cmdlint " CMDPACK_VERSION "\n"});
        default: companion::badOption(usage, option, argv, options);
        }
    }
    if (colorAuto) {
        const char* noColor = std::getenv("NO_COLOR");
        settings.color = isatty(settings.diff ? STDERR_FILENO : STDOUT_FILENO) && (noColor == nullptr || *noColor == 0);
    }
    if (settings.format == Format::json) settings.color = false;
    // The total closes the text form where a reader sees standard error.
    const bool totals = settings.format == Format::text && !settings.map && isatty(STDERR_FILENO);
    settings.options.failing = ((allFail ? ~Codes{0} : 0) & ~failOff) | failOn;

    if (lsp) {
        if (optind < argc) companion::usageError(usage, "--lsp reads no FILE: the editor sends the documents");
        if (forms || settings.maxErrors != 0)
            companion::usageError(usage, "--lsp takes no --format, --color, --map or --max-errors: the editor shows the diagnostics");
        return lsp::serve(settings.options, CMDPACK_VERSION);
    }

    if (settings.diff && !fix) companion::usageError(usage, "--diff shows what --fix would change: give --fix too");
    if (fix) {
        companion::guardRewrites();
        if (lsp || settings.map) companion::usageError(usage, "--fix takes no --lsp or --map");
        if (optind == argc) companion::usageError(usage, "--fix needs a FILE: standard input is never written back");
        int status = 0;
        for (int i = optind; i < argc; ++i) {
            if (std::strcmp(argv[i], "-") == 0)
                companion::usageError(usage, "--fix needs a FILE: standard input is never written back");
        }
        for (int i = optind; i < argc; ++i) status = std::max(status, fixFile(argv[i], settings.diff));
        if (totals) total();
        return status;
    }

    int status = 0;
    static const char* standardInput[] = {"-"};
    char** files = optind < argc ? argv + optind : const_cast<char**>(standardInput);
    int count = optind < argc ? argc - optind : 1;
    for (int i = 0; i < count; ++i) {
        bool isStdin = std::strcmp(files[i], "-") == 0;
        const char* name = isStdin ? "<stdin>" : files[i];
        int fd = isStdin ? STDIN_FILENO : open(files[i], O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            out.flush();
            std::fprintf(stderr, "cmdlint: %s: %s\n", name, std::strerror(errno));
            status = 2;
            continue;
        }
        Printer printer(name);
        int error = 0;
        if (check(Source{fd}, settings.options, printer, error) && status == 0) status = 1;
        printer.finish();
        if (error != 0) {
            std::fprintf(stderr, "cmdlint: %s: %s\n", name, std::strerror(error));
            status = 2;
        }
        if (!isStdin) close(fd);
    }
    out.flush();
    if (totals) total();
    return status;
}
