// cmdunpack: reads a record stream, as cmdpack writes it, from each file named
// (or standard input) and writes it back as a command script, one command per
// line, that cmdpack turns into the same bytes again:
//   'p'                                      -> p
//   'a' P u32:N u8:M u8:D u16:Y              -> a P N M D Y
//   'i' P u32:N u32:L text\0 u8:M u8:D u16:Y -> i P N M D Y text
//   L P u32:N                                -> L P N
// Letters, prefixes and texts are written as their raw bytes. Integers are read
// in host byte order unless -b or -l says otherwise, so a stream from a host of
// the other order can be read too. With --textconv, a stream that cmdpack
// cannot have written ends its script with comments: the reason, then its
// bytes from the record that fails, in hexadecimal; the status stays 0, as
// git wants of a textconv.

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "companion.h"
#include "records.h"

#ifndef CMDPACK_VERSION
#define CMDPACK_VERSION "unknown"
#endif

namespace {

using records::Order;

// What goes before each command line: nothing, a comment with the record's
// offset, or one with its offset and its bytes.
enum class Comment { none, offset, hex };

companion::Output out;

// A line is written straight into the output buffer, which has room for the
// longest once it is reserved: a comment with the offset and the bytes of an
// "i" record with a text of 256 bytes, then its command.
constexpr std::size_t longestLine = 3 + 20 + 8 + 2 * records::longestRecord + 1 + 30 + records::longestText + 1;
static_assert(longestLine - (3 + 20 + 8 + 2 * records::longestRecord + 1 + 30) >= records::slack, "a block of text fits");

// "00" to "99", the decimal digits of each number below 100.
constexpr std::array<unsigned char, 200> pairs = [] {
    std::array<unsigned char, 200> table{};
    for (std::size_t i = 0; i < 100; ++i) {
        table[2 * i] = static_cast<unsigned char>('0' + i / 10);
        table[2 * i + 1] = static_cast<unsigned char>('0' + i % 10);
    }
    return table;
}();

class Line {
public:
    Line() : at(out.reserve(longestLine)) {}
    ~Line() { out.commit(at); }

    void put(unsigned char c) { *at++ = c; }
    // Most texts are short, and a copy of a fixed block costs no call; what it
    // takes past the text is overwritten, within the room of the line.
    void putText(const unsigned char* text, std::size_t size) {
        if (size <= records::slack)
            std::memcpy(at, text, records::slack);
        else
            std::memcpy(at, text, size);
        at += size;
    }
    // The digits are found two at a time, from the last, into the first half
    // of a buffer of 40, and copied as a block of 20 from the first: a copy
    // of a fixed size, whose bytes past the digits, never set, are
    // overwritten or never committed. (Clearing the buffer first made the
    // whole program half as slow again.)
    void putNumber(std::uint64_t value) {
        unsigned char digits[40];
        unsigned char* first = digits + 20;
        while (value >= 100) {
            first -= 2;
            std::memcpy(first, pairs.data() + 2 * (value % 100), 2);
            value /= 100;
        }
        if (value >= 10) {
            first -= 2;
            std::memcpy(first, pairs.data() + 2 * value, 2);
        } else {
            *--first = static_cast<unsigned char>('0' + value);
        }
        std::memcpy(at, first, 20);
        at += digits + 20 - first;
    }
    void putHex(const unsigned char* bytes, std::size_t size) {
        static const char hex[] = "0123456789abcdef";
        for (const unsigned char* stop = bytes + size; bytes < stop; ++bytes) {
            *at++ = static_cast<unsigned char>(hex[*bytes >> 4]);
            *at++ = static_cast<unsigned char>(hex[*bytes & 15]);
        }
    }

private:
    unsigned char* at;
};

// Writes the line of a record.
void unpackRecord(const records::Record& record, Order order, Comment comment) {
    Line line;
    unsigned char command = record.letter();
    bool dated = records::dated(command);
    if (comment != Comment::none) {
        line.put('#');
        line.put(' ');
        line.put('@');
        line.putNumber(record.offset);
        if (comment == Comment::hex) {
            // The record's bytes, a group for each field.
            std::size_t fields[8] = {1, 1, 4};
            std::size_t count = command == 'p' ? 1 : 3;
            if (command == 'i') {
                fields[count++] = 4;
                fields[count++] = record.length;
            }
            if (dated) {
                fields[count++] = 1;
                fields[count++] = 1;
                fields[count++] = 2;
            }
            const unsigned char* byte = record.bytes;
            for (std::size_t field = 0; field < count; byte += fields[field++]) {
                line.put(' ');
                line.putHex(byte, fields[field]);
            }
        }
        line.put('\n');
    }
    line.put(command);
    if (command != 'p') {
        line.put(' ');
        line.put(record.bytes[records::prefixAt]);
        line.put(' ');
        line.putNumber(records::load32(record.bytes + records::numberAt, order));
    }
    if (dated) {
        const unsigned char* date = record.date();
        line.put(' ');
        line.putNumber(date[records::monthAt]);
        line.put(' ');
        line.putNumber(date[records::dayAt]);
        line.put(' ');
        line.putNumber(records::load16(date + records::yearAt, order));
    }
    if (command == 'i') {
        line.put(' ');
        // An empty text is written as its zero byte, which reads back as the
        // empty text; any other text as its characters.
        line.putText(record.text(), record.length == 1 ? 1 : record.length - 1);
    }
    line.put('\n');
}

// The comments that end the script of a stream that cmdpack cannot have
// written, under --textconv: the reason, then the bytes from the record that
// fails, 16 to a line after the offset of the first, as
// "# @12 69 41 11 00 00 00", however the reads cut them.
class Rest {
public:
    void operator()(records::Walker& in) {
        {
            Line line;
            put(line, "# cmdunpack: ");
            put(line, in.reason());
            line.put('\n');
        }
        in.rest([this](const unsigned char* bytes, std::size_t size, std::uint64_t offset) {
            for (std::size_t i = 0; i < size; ++i) {
                if (count == 0) first = offset + i;
                pending[count++] = bytes[i];
                if (count == perLine) writeLine();
            }
        });
        if (count != 0) writeLine();
    }

private:
    static void put(Line& line, const char* text) {
        for (; *text; ++text) line.put(static_cast<unsigned char>(*text));
    }

    void writeLine() {
        Line line;
        put(line, "# @");
        line.putNumber(first);
        for (std::size_t i = 0; i < count; ++i) {
            line.put(' ');
            line.putHex(pending + i, 1);
        }
        line.put('\n');
        count = 0;
    }

    static constexpr std::size_t perLine = 16;
    unsigned char pending[perLine] = {};
    std::size_t count = 0;
    std::uint64_t first = 0;
};

const char usage[] = "usage: cmdunpack [-a | -x] [-b | -l] [--textconv] [FILE]...\n";

const char help[] =
    "Reads the cmdpack record stream of each FILE in turn, or of standard input\n"
    "(also for a FILE of -), and writes it back as a command script on standard\n"
    "output, one command per line.\n"
    "\n"
    "  -a, --annotate       write a comment with the byte offset before each record\n"
    "  -x, --hex            write a comment with the offset and the record's bytes\n"
    "                       in hexadecimal, a group for each field\n"
    "  -b, --big-endian     read the integers as big-endian (a SPARC host's stream)\n"
    "  -l, --little-endian  read the integers as little-endian (an x86 host's stream)\n"
    "      --textconv       end the script of a stream that cmdpack cannot have\n"
    "                       written with comments, the reason and the bytes from\n"
    "                       there in hexadecimal, and count it as decoded: for\n"
    "                       git's textconv, which wants status 0\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "\n"
    "Without -b or -l, the integers are read in the byte order of this host.\n"
    "Exit status: 0 when every stream was decoded whole, 1 on a stream that cmdpack\n"
    "cannot have written (0 with --textconv), 2 on a bad option, a file that cannot\n"
    "be read or a write error.\n";

}  // namespace

int main(int argc, char** argv) {
    companion::program = "cmdunpack";
    Order order = records::hostOrder;
    Comment comment = Comment::none;
    bool textconv = false;
    const option options[] = {
        {"annotate", no_argument, nullptr, 'a'},
        {"hex", no_argument, nullptr, 'x'},
        {"big-endian", no_argument, nullptr, 'b'},
        {"little-endian", no_argument, nullptr, 'l'},
        {"textconv", no_argument, nullptr, 'T'},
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
        case 'T': textconv = true; break;
        case 'h': return companion::tell(out, {usage, help});
        case 'V': return companion::tell(out, {"cmdunpack " CMDPACK_VERSION "\n"});
        default: companion::badOption(usage, option, argv, options);
        }
    }
    auto each = [=](const records::Record& record) { unpackRecord(record, order, comment); };
    if (textconv) return records::walkFiles(out, order, argv + optind, argv + argc, each, Rest{});
    return records::walkFiles(out, order, argv + optind, argv + argc, each);
}
