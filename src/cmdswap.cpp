// cmdswap: reads a record stream, as cmdpack writes it, from each file named
// (or standard input) and writes the same records to standard output with
// every 2- and 4-byte integer in the other byte order: the stream that cmdpack
// writes for the same script on a host of the other order.
//   'p'                                      -> the same
//   'a' P u32:N u8:M u8:D u16:Y              -> N and Y swapped
//   'i' P u32:N u32:L text\0 u8:M u8:D u16:Y -> N, L and Y swapped
//   L P u32:N                                -> N swapped
// Letters, prefixes, texts, months and days are copied as they are. The input
// is read in host byte order unless -b or -l says otherwise, and checked as
// cmdunpack checks it: a stream that cmdpack cannot have written is never
// turned into one that looks sound.

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "companion.h"
#include "records.h"

#ifndef CMDPACK_VERSION
#define CMDPACK_VERSION "unknown"
#endif

namespace {

companion::Output out;

// Writes the 4- or 2-byte integer at from to to, its bytes reversed.
void reverse32(unsigned char* to, const unsigned char* from) {
    std::uint32_t value;
    std::memcpy(&value, from, 4);
    value = __builtin_bswap32(value);
    std::memcpy(to, &value, 4);
}
void reverse16(unsigned char* to, const unsigned char* from) {
    std::uint16_t value;
    std::memcpy(&value, from, 2);
    value = __builtin_bswap16(value);
    std::memcpy(to, &value, 2);
}

// Writes a record with its integers in the other order: the record copied,
// then each integer over its copy, read from the input. Most records are
// short, and a copy of a fixed block costs no call; what it takes past the
// record is overwritten by the next one, or never committed.
void swapRecord(const records::Record& record) {
    using namespace records;
    unsigned char* to = out.reserve(longestRecord);
    static_assert(slack <= longestRecord, "a block fits in a record's room");
    const unsigned char* from = record.bytes;
    if (record.size <= slack)
        std::memcpy(to, from, slack);
    else
        std::memcpy(to, from, record.size);
    unsigned char letter = record.letter();
    if (letter != 'p') reverse32(to + numberAt, from + numberAt);
    if (letter == 'i') reverse32(to + lengthAt, from + lengthAt);
    std::size_t year = record.size - dateSize + yearAt;
    if (dated(letter)) reverse16(to + year, from + year);
    out.commit(to + record.size);
}

// Every stream, in the order given; the status. Kept out of main, which GCC
// builds as code that runs once, for size: with fixed copies as string
// instructions.
[[gnu::noinline]] int swapStreams(records::Order order, char** first, char** last) {
    return records::walkFiles(out, order, first, last, [](const records::Record& record) { swapRecord(record); });
}

const char usage[] = "usage: cmdswap [-b | -l] [FILE]...\n";

const char help[] =
    "Reads the cmdpack record stream of each FILE in turn, or of standard input\n"
    "(also for a FILE of -), and writes the same records on standard output with\n"
    "every integer in the other byte order: the stream that cmdpack writes for the\n"
    "same script on a host of the other order.\n"
    "\n"
    "  -b, --big-endian     read a big-endian stream (a SPARC host's), write it\n"
    "                       little-endian\n"
    "  -l, --little-endian  read a little-endian stream (an x86 host's), write it\n"
    "                       big-endian\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "\n"
    "Without -b or -l, the stream is read in the byte order of this host.\n"
    "Exit status: 0 when every stream was converted whole, 1 on a stream that\n"
    "cmdpack cannot have written, 2 on a bad option, a file that cannot be read or\n"
    "a write error.\n";

}  // namespace

int main(int argc, char** argv) {
    companion::program = "cmdswap";
    records::Order order = records::hostOrder;
    const option options[] = {
        {"big-endian", no_argument, nullptr, 'b'},
        {"little-endian", no_argument, nullptr, 'l'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    for (int option; (option = getopt_long(argc, argv, ":blh", options, nullptr)) != -1;) {
        switch (option) {
        case 'b': order = records::Order::big; break;
        case 'l': order = records::Order::little; break;
        case 'h': return companion::tell(out, {usage, help});
        case 'V': return companion::tell(out, {"cmdswap " CMDPACK_VERSION "\n"});
        default: companion::badOption(usage, option, argv, options);
        }
    }
    return swapStreams(order, argv + optind, argv + argc);
}
