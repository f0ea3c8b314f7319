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

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "companion.h"

#ifndef CMDPACK_VERSION
#define CMDPACK_VERSION "unknown"
#endif

namespace {

using companion::isWhite;

enum class Order { little, big };

// What goes before each command line: nothing, a comment with the record's
// offset, or one with its offset and its bytes.
enum class Comment { none, offset, hex };

companion::Output out;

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
        out.flush();
        ssize_t got = companion::readSome(STDIN_FILENO, input + kept, inputSize - kept);
        if (got < 0) companion::fatal("read error", errno);
        if (got == 0) ended = true;
        end += got;
    }
    return static_cast<std::size_t>(end - next) >= size;
}

[[noreturn]] void badStream(const char* reason) {
    out.flush();
    std::fprintf(stderr, "cmdunpack: %s at byte %llu\n", reason, static_cast<unsigned long long>(consumed));
    std::exit(1);
}

std::uint32_t number(const unsigned char* bytes, int size, Order order) {
    std::uint32_t value = 0;
    for (int i = 0; i < size; ++i) value = value << 8 | bytes[order == Order::big ? i : size - 1 - i];
    return value;
}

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
bool unpackRecord(Order order, Comment comment) {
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

    if (comment != Comment::none) {
        out.put("# @");
        out.putNumber(consumed);
        if (comment == Comment::hex) {
            // The record's bytes, a group for each field.
            std::size_t fields[8] = {1, 1, 4};
            std::size_t count = command == 'p' ? 1 : 3;
            if (command == 'i') {
                fields[count++] = 4;
                fields[count++] = length;
            }
            if (dated) {
                fields[count++] = 1;
                fields[count++] = 1;
                fields[count++] = 2;
            }
            const unsigned char* byte = record;
            for (std::size_t field = 0; field < count; ++field) {
                out.put(' ');
                for (const unsigned char* stop = byte + fields[field]; byte < stop; ++byte) {
                    const char* hex = "0123456789abcdef";
                    out.put(hex[*byte >> 4]);
                    out.put(hex[*byte & 15]);
                }
            }
        }
        out.put('\n');
    }
    out.put(static_cast<char>(command));
    if (command != 'p') {
        out.put(' ');
        out.put(static_cast<char>(record[1]));
        out.put(' ');
        out.putNumber(number(record + 2, 4, order));
    }
    if (dated) {
        const unsigned char* date = record + size - 4;
        out.put(' ');
        out.putNumber(date[0]);
        out.put(' ');
        out.putNumber(date[1]);
        out.put(' ');
        out.putNumber(number(date + 2, 2, order));
    }
    if (command == 'i') {
        out.put(' ');
        // An empty text is written as its zero byte, which reads back as the
        // empty text; any other text as its characters.
        out.put(text, length == 1 ? 1 : length - 1);
    }
    out.put('\n');
    next += size;
    consumed += size;
    return true;
}

const char usage[] = "usage: cmdunpack [-a | -x] [-b | -l] < records > script\n";

const char help[] =
    "Reads a cmdpack record stream on standard input and writes it back as a\n"
    "command script on standard output, one command per line.\n"
    "\n"
    "  -a, --annotate       write a comment with the byte offset before each record\n"
    "  -x, --hex            write a comment with the offset and the record's bytes\n"
    "                       in hexadecimal, a group for each field\n"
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
    for (const char* text : texts) out.put(text);
    out.flush();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    companion::program = "cmdunpack";
    Order order = companion::hostBigEndian ? Order::big : Order::little;
    Comment comment = Comment::none;
    const option options[] = {
        {"annotate", no_argument, nullptr, 'a'},
        {"hex", no_argument, nullptr, 'x'},
        {"big-endian", no_argument, nullptr, 'b'},
        {"little-endian", no_argument, nullptr, 'l'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    for (int option; (option = getopt_long(argc, argv, ":axblh", options, nullptr)) != -1;) {
        switch (option) {
        case 'a': comment = Comment::offset; break;
        case 'x': comment = Comment::hex; break;
        case 'b': order = Order::big; break;
        case 'l': order = Order::little; break;
        case 'h': return tell({usage, help});
        case 'V': return tell({"cmdunpack " CMDPACK_VERSION "\n"});
        default: companion::badOption(usage, option, argv, options);
        }
    }
    if (optind != argc) companion::usageError(usage, "extra operand '%s'", argv[optind]);
    while (unpackRecord(order, comment)) {
    }
    out.flush();
    return 0;
}
