// cmdunpack: reads a record stream, as cmdpack writes it, on standard input and
// writes it back as a command script, one command per line, that cmdpack turns
// into the same bytes again:
//   'p'                                      -> p
//   'a' P u32:N u8:M u8:D u16:Y              -> a P N M D Y
//   'i' P u32:N u32:L text\0 u8:M u8:D u16:Y -> i P N M D Y text
//   L P u32:N                                -> L P N
// Letters, prefixes and texts are written as their raw bytes. Integers are read
// in host byte order unless -b or -l says otherwise, so a stream from a host of
// the other order can be read too.

#include <getopt.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#ifndef CMDPACK_VERSION
#define CMDPACK_VERSION "unknown"
#endif

namespace {

enum class Order { little, big };

// ---- Standard output -------------------------------------------------------

// The longest line: an annotation, then "i P N M D Y" and a text of 255 bytes.
constexpr std::size_t longestLine = 24 + 34 + 255 + 1;
constexpr std::size_t outputSize = 128 * 1024;
unsigned char output[outputSize];
unsigned char* out = output;

[[noreturn]] void fatal(const char* what, int error) {
    std::fprintf(stderr, "cmdunpack: %s: %s\n", what, std::strerror(error));
    std::exit(1);
}

void await(int fd, short event) {
    pollfd ready = {fd, event, 0};
    while (poll(&ready, 1, -1) < 0)
        if (errno != EINTR) fatal(fd == STDIN_FILENO ? "read error" : "write error", errno);
}

void flushOutput() {
    const unsigned char* next = output;
    while (next < out) {
        ssize_t written = write(STDOUT_FILENO, next, static_cast<std::size_t>(out - next));
        if (written >= 0) {
            next += written;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            await(STDOUT_FILENO, POLLOUT);
        } else if (errno != EINTR) {
            fatal("write error", errno);
        }
    }
    out = output;
}

void putByte(unsigned char c) { *out++ = c; }

void putBytes(const unsigned char* bytes, std::size_t size) {
    std::memcpy(out, bytes, size);
    out += size;
}

void putNumber(std::uint64_t value) {
    char digits[20];
    int count = 0;
    do digits[count++] = static_cast<char>('0' + value % 10);
    while ((value /= 10) != 0);
    while (count > 0) putByte(static_cast<unsigned char>(digits[--count]));
}

// ---- Standard input --------------------------------------------------------
//
// The bytes not yet decoded are [next, end) of the buffer; consumed counts the
// bytes of the stream before next.

constexpr std::size_t inputSize = 128 * 1024;
unsigned char input[inputSize];
const unsigned char* next = input;
const unsigned char* end = input;
std::uint64_t consumed;
bool ended;

// Makes sure that size bytes are buffered at next. Returns false when the
// stream ends first.
bool need(std::size_t size) {
    while (static_cast<std::size_t>(end - next) < size && !ended) {
        std::size_t kept = static_cast<std::size_t>(end - next);
        std::memmove(input, next, kept);
        next = input;
        end = input + kept;
        flushOutput();
        ssize_t got = read(STDIN_FILENO, input + kept, inputSize - kept);
        if (got > 0) {
            end += got;
        } else if (got == 0) {
            ended = true;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            await(STDIN_FILENO, POLLIN);
        } else if (errno != EINTR) {
            fatal("read error", errno);
        }
    }
    return static_cast<std::size_t>(end - next) >= size;
}

[[noreturn]] void badStream(const char* reason) {
    flushOutput();
    std::fprintf(stderr, "cmdunpack: %s at byte %llu\n", reason, static_cast<unsigned long long>(consumed));
    std::exit(1);
}

std::uint32_t number(const unsigned char* bytes, int size, Order order) {
    std::uint32_t value = 0;
    for (int i = 0; i < size; ++i) value = value << 8 | bytes[order == Order::big ? i : size - 1 - i];
    return value;
}

bool isWhite(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The reason why a text field of length bytes cannot have come from a script,
// or nullptr when it can.
const char* badText(const unsigned char* text, std::uint32_t length) {
    if (text[length - 1] != 0) return "text without its terminating zero byte";
    if (length > 1 && isWhite(text[0])) return "text starting with white space";
    if (std::memchr(text, '\n', length - 1)) return "newline within a text";
    if (std::memchr(text, 0, length - 1)) return "zero byte within a text";
    return nullptr;
}

// Decodes one record at next and writes its line. Returns false at the end of
// the stream.
bool unpackRecord(Order order, bool annotate) {
    if (!need(1)) return false;
    unsigned char command = next[0];
    if (isWhite(command)) badStream("white space as a command letter");
    if (command == '#') badStream("\"#\" as a command letter");
    bool dated = command == 'a' || command == 'i';
    std::size_t size = command == 'p' ? 1 : dated ? 10 : 6;
    std::uint32_t length = 0;
    if (command == 'i') {
        if (!need(10)) badStream("record cut short");
        length = number(next + 6, 4, order);
        if (length == 0 || length > 256) badStream("text length out of range");
        size = 14 + length;
    }
    if (!need(size)) badStream("record cut short");
    const unsigned char* record = next;
    if (command != 'p' && isWhite(record[1])) badStream("white space as a prefix");
    const unsigned char* text = record + 10;
    if (command == 'i')
        if (const char* reason = badText(text, length)) badStream(reason);

    if (static_cast<std::size_t>(output + outputSize - out) < longestLine) flushOutput();
    if (annotate) {
        putBytes(reinterpret_cast<const unsigned char*>("# @"), 3);
        putNumber(consumed);
        putByte('\n');
    }
    putByte(command);
    if (command != 'p') {
        putByte(' ');
        putByte(record[1]);
        putByte(' ');
        putNumber(number(record + 2, 4, order));
    }
    if (dated) {
        const unsigned char* date = record + size - 4;
        putByte(' ');
        putNumber(date[0]);
        putByte(' ');
        putNumber(date[1]);
        putByte(' ');
        putNumber(number(date + 2, 2, order));
    }
    if (command == 'i') {
        putByte(' ');
        // An empty text is written as its zero byte, which reads back as the
        // empty text; any other text as its characters.
        putBytes(text, length == 1 ? 1 : length - 1);
    }
    putByte('\n');
    next += size;
    consumed += size;
    return true;
}

const char usage[] = "usage: cmdunpack [-a] [-b | -l] < records > script\n";

const char help[] =
    "Reads a cmdpack record stream on standard input and writes it back as a\n"
    "command script on standard output, one command per line.\n"
    "\n"
    "  -a, --annotate       write a comment with the byte offset before each record\n"
    "  -b, --big-endian     read the integers as big-endian (a SPARC host's stream)\n"
    "  -l, --little-endian  read the integers as little-endian (an x86 host's stream)\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "\n"
    "Without -b or -l, the integers are read in the byte order of this host.\n"
    "Exit status: 0 when the whole stream was decoded, 1 on a stream that cmdpack\n"
    "cannot have written or on a read or write error, 2 on a bad option.\n";

// Writes the help or the version; a failed write is an error like any other.
int tell(std::initializer_list<const char*> texts) {
    for (const char* text : texts) std::fputs(text, stdout);
    if (std::fflush(stdout) != 0) fatal("write error", errno);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Order order = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? Order::big : Order::little;
    bool annotate = false;
    const option options[] = {
        {"annotate", no_argument, nullptr, 'a'},
        {"big-endian", no_argument, nullptr, 'b'},
        {"little-endian", no_argument, nullptr, 'l'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    for (int option; (option = getopt_long(argc, argv, "ablh", options, nullptr)) != -1;) {
        switch (option) {
        case 'a': annotate = true; break;
        case 'b': order = Order::big; break;
        case 'l': order = Order::little; break;
        case 'h': return tell({usage, help});
        case 'V': return tell({"cmdunpack " CMDPACK_VERSION "\n"});
        default:
            if (optopt != 0)
                std::fprintf(stderr, "cmdunpack: unknown option '-%c'\n", optopt);
            else
                std::fprintf(stderr, "cmdunpack: unknown option '%s'\n", argv[optind - 1]);
            std::fputs(usage, stderr);
            return 2;
        }
    }
    if (optind != argc) {
        std::fputs(usage, stderr);
        return 2;
    }
    while (unpackRecord(order, annotate)) {
    }
    flushOutput();
    return 0;
}
