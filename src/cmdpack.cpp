// cmdpack: reads a command script on standard input and writes the same commands
// to standard output as a stream of binary records, integers in host byte order.
//
// Script: a command letter, then its arguments; "#" where a letter is expected
// starts a comment that runs through the newline.
//   p                       -> 'p'
//   a P N M D Y             -> 'a' P u32:N u8:M u8:D u16:Y
//   i P N M D Y text        -> 'i' P u32:N u32:L text\0 u8:M u8:D u16:Y
//   any other letter: L P N -> L P u32:N
// Each field is written as soon as it is read, except that a date is written once
// its three numbers are read, and the text of an "i" goes before its date.
//
// Both streams go through fixed buffers with plain read(2) and write(2). Output is
// flushed before every refill of the input, so whoever feeds the script line by
// line gets each record before typing the next line.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// The fast paths: on x86-64, SSE2 finds the ends of texts and comments.
// CMDPACK_SCALAR turns them off, for the test that holds the plain loops,
// which every other host runs, to the same output.
#if defined(__SSE2__) && !defined(CMDPACK_SCALAR)
#define CMDPACK_SSE2 1
#include <emmintrin.h>
#endif

#ifndef CMDPACK_INPUT_BUFFER
#define CMDPACK_INPUT_BUFFER (128 * 1024)
#endif

// Integers are written as they lie in memory; only the digit scanner needs to
// know which byte of a word comes first.
#if !defined(__BYTE_ORDER__) || !defined(__ORDER_BIG_ENDIAN__) || !defined(__ORDER_LITTLE_ENDIAN__)
#error "the host's byte order is unknown: __BYTE_ORDER__ is not defined"
#elif __BYTE_ORDER__ != __ORDER_BIG_ENDIAN__ && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the host's byte order is neither big- nor little-endian"
#endif

namespace {

// A text holds at most longestText bytes, and its buffer one more, for the
// zero byte that ends it.
constexpr std::size_t longestText = 255;
constexpr std::size_t textSize = longestText + 1;

// Texts and comments are searched, and short texts copied, a block at a time.
constexpr std::size_t block = 64;
static_assert(block <= textSize, "a block is copied into a text's buffer");

// ---- Standard output -------------------------------------------------------
//
// The output buffer always has room for a whole record when a command starts,
// so the fields are appended without a check of their own.

constexpr std::size_t textOffset = 1 + 1 + 4 + 4;
constexpr std::size_t longestRecord = textOffset + textSize + 1 + 1 + 2;
constexpr std::size_t outputSize = 128 * 1024;
unsigned char output[outputSize];
unsigned char* out = output;

[[noreturn, gnu::cold]] void fatal(const char* what, int error) {
    const char* reason = std::strerror(error);
    // A failing stderr leaves nothing else to tell; the status still says it.
    (void)!write(STDERR_FILENO, "cmdpack: ", 9);
    (void)!write(STDERR_FILENO, what, std::strlen(what));
    (void)!write(STDERR_FILENO, ": ", 2);
    (void)!write(STDERR_FILENO, reason, std::strlen(reason));
    (void)!write(STDERR_FILENO, "\n", 1);
    std::_Exit(1);
}

// Waits until fd is ready, for a standard stream left in non-blocking mode.
[[gnu::cold]] void await(int fd, short event) {
    pollfd ready = {fd, event, 0};
    while (poll(&ready, 1, -1) < 0)
        if (errno != EINTR) fatal(fd == STDIN_FILENO ? "read error" : "write error", errno);
}

[[gnu::noinline, gnu::cold]] void flushOutput() {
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

inline void reserveRecord() {
    if (out > output + (outputSize - longestRecord)) flushOutput();
}

// A value's bytes as they lie in memory: host byte order.
inline void put(const void* data, std::size_t size) {
    std::memcpy(out, data, size);
    out += size;
}

[[noreturn, gnu::cold]] void badInput() {
    flushOutput();
    (void)!write(STDERR_FILENO, "Bad input!\n", 11);
    std::_Exit(1);
}

// ---- Standard input --------------------------------------------------------
//
// The bytes not yet consumed are [in, end). The byte at end is always a zero,
// which is neither white space nor a digit, so the scanning loops stop there
// without a bound check; with it, spare bytes follow the input, so that a word
// of 8 can be loaded from any position up to end, and a block read or copied
// from any position before it.

constexpr std::size_t inputSize = CMDPACK_INPUT_BUFFER;
constexpr std::size_t spare = block;
static_assert(spare >= 8, "a word is loaded from end");
unsigned char input[inputSize + spare];
const unsigned char* in = input;
const unsigned char* end = input;
bool ended;

inline std::size_t buffered() { return static_cast<std::size_t>(end - in); }

// Reads the next block of input. Returns false at the end of the input, and
// from then on, without reading again: a terminal's end of file is given once.
// It and flushOutput run once a block: marked cold, they are kept out of the
// way of the paths that run for every token.
[[gnu::noinline, gnu::cold]] bool refill() {
    flushOutput();
    while (!ended) {
        ssize_t got = read(STDIN_FILENO, input, inputSize);
        if (got > 0) {
            in = input;
            end = input + got;
            input[got] = 0;
            return true;
        }
        if (got == 0) {
            in = end = input;
            input[0] = 0;
            ended = true;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            await(STDIN_FILENO, POLLIN);
        } else if (errno != EINTR) {
            fatal("read error", errno);
        }
    }
    return false;
}

// White space is exactly tab, newline, vertical tab, form feed, carriage return
// and space, whatever the locale.
constexpr std::array<bool, 256> white = [] {
    std::array<bool, 256> table{};
    table[9] = table[10] = table[11] = table[12] = table[13] = table[32] = true;
    return table;
}();
inline bool isWhite(unsigned char c) { return white[c]; }

// Skips white space. Returns false when the input ends first. Most tokens
// follow a single blank, so that is tried first: a byte above ' ' is neither
// white space nor the zero at end.
[[gnu::always_inline]] inline bool skipWhite() {
    if (isWhite(in[0]) && in[1] > ' ') {
        ++in;
        return true;
    }
    do {
        while (isWhite(*in)) ++in;
        if (in != end) return true;
    } while (refill());
    return false;
}

// A character token: the first byte that is not white space, whatever it is.
inline bool readChar(unsigned char& c) {
    if (!skipWhite()) return false;
    c = *in++;
    return true;
}

// The offset from p of its first newline or zero byte, or limit if none comes
// before it. The zero at end stops every search.
#if CMDPACK_SSE2
// Bit i of the result is set if p[i] is a newline or a zero, for the block at p.
static_assert(block == 4 * sizeof(__m128i), "a block is four vectors, one bit a byte in a 64-bit mask");
inline std::uint64_t stops(const unsigned char* p) {
    const __m128i newline = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    std::uint64_t found = 0;
    for (int i = 0; i < 4; ++i) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(bytes, newline), _mm_cmpeq_epi8(bytes, zero));
        found |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(hits))} << (16 * i);
    }
    return found;
}

// A block at a time: a block is read only while no stop came before it, so
// none starts past end, and none reaches further past it than the spare bytes.
inline std::size_t findStop(const unsigned char* p, std::size_t limit) {
    for (std::size_t offset = 0; offset < limit; offset += block) {
        std::uint64_t found = stops(p + offset);
        if (found) return std::min(offset + static_cast<unsigned>(__builtin_ctzll(found)), limit);
    }
    return limit;
}

// The same search, copying each block that it reads to the same offset of to:
// the blocks up to the one that holds the stop, however far before the limit
// that comes, so that to has room for limit bytes rounded up to a block.
inline std::size_t copyToStop(unsigned char* to, const unsigned char* p, std::size_t limit) {
    for (std::size_t offset = 0; offset < limit; offset += block) {
        std::uint64_t found = 0;
        for (std::size_t i = 0; i < block; i += sizeof(__m128i)) {
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + offset + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + offset + i), bytes);
            __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n')),
                                        _mm_cmpeq_epi8(bytes, _mm_setzero_si128()));
            found |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(hits))} << i;
        }
        if (found) return std::min(offset + static_cast<unsigned>(__builtin_ctzll(found)), limit);
    }
    return limit;
}
#else
inline std::size_t findStop(const unsigned char* p, std::size_t limit) {
    std::size_t offset = 0;
    while (offset < limit && p[offset] != '\n' && p[offset] != 0) ++offset;
    return offset;
}

// A fixed block where the text is shorter costs no branch on its size.
inline std::size_t copyToStop(unsigned char* to, const unsigned char* p, std::size_t limit) {
    std::size_t size = findStop(p, limit);
    std::memcpy(to, p, size < block ? block : size);
    return size;
}
#endif

// The rest of a comment, through its newline; a zero byte in it is skipped
// like any other. Returns false when the input ends before the newline.
bool skipComment() {
    for (;;) {
        in += findStop(in, buffered());
        if (*in == '\n') {
            ++in;
            return true;
        }
        if (in != end) {
            ++in;
        } else if (!refill()) {
            return false;
        }
    }
}

// The 8 bytes at p as a word whose lowest byte is p[0], on any host: one load,
// and on a big-endian host a byte swap, at any optimisation level.
inline std::uint64_t load8(const unsigned char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return word;
}

// The value of 8 decimal digits, one a byte, the first in the lowest byte.
// Each step joins neighbours: 8 values of 1 digit into 4 of 2, 2 of 4, 1 of 8.
inline std::uint32_t eightDigits(std::uint64_t digits) {
    digits = (digits * (1 + (10 << 8))) >> 8;
    digits = ((digits & 0x00FF00FF00FF00FF) * (1 + (100 << 16))) >> 16;
    digits = ((digits & 0x0000FFFF0000FFFF) * (1 + (10000ULL << 32))) >> 32;
    return static_cast<std::uint32_t>(digits);
}

// The value of the first count (1 to 7) digits of a word: shifted up, they have
// zeros before them.
inline std::uint32_t leadingDigits(std::uint64_t digits, unsigned count) {
    return eightDigits(digits << (64 - 8 * count));
}

// The same for the first count (1 to 4) digits of the word's low half, in two
// steps where eightDigits takes three: the month, day and year of a date.
inline std::uint32_t shortDigits(std::uint32_t digits, unsigned count) {
    digits <<= 32 - 8 * count;
    digits = (digits * (1 + (10 << 8))) >> 8;
    return ((digits & 0x00FF00FF) * (1 + (100 << 16))) >> 16;
}

// The bytes of a word less '0' each, with the high bit of each set that was not
// a digit: a digit byte is then 0 to 9 and any other byte 10 or more, whose high
// bit is set by itself or by adding 118. A borrow or a carry only reaches the
// bytes after the first that is not a digit.
inline std::uint64_t nonDigits(std::uint64_t less0) {
    return (less0 | (less0 + 0x7676767676767676)) & 0x8080808080808080;
}

constexpr std::uint64_t zeros = 0x3030303030303030;
constexpr std::uint32_t power[8] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

// Reads the decimal digits at in, 8 at a time, up to the first byte that is not
// one, and appends them to value, modulo 2^32.
std::uint32_t scanDigits(std::uint32_t value) {
    for (;;) {
        std::uint64_t word = load8(in) - zeros;
        std::uint64_t nonDigit = nonDigits(word);
        if (nonDigit == 0) {
            value = value * 100000000u + eightDigits(word);
            in += 8;
            continue;
        }
        unsigned digits = static_cast<unsigned>(__builtin_ctzll(nonDigit)) / 8;
        if (digits > 0) {
            value = value * power[digits] + leadingDigits(word, digits);
            in += digits;
        }
        return value;
    }
}

// The digits at in and those after them across refills, modulo 2^32; false if
// in holds no digit. Up to 15 digits, which two words hold, take no loop: the 1
// to 4 of a date, the 9 or 10 of most numbers.
[[gnu::always_inline]] inline bool readDigits(std::uint32_t& value) {
    std::uint64_t first = load8(in) - zeros;
    std::uint64_t nonDigit = nonDigits(first);
    if (nonDigit != 0) {
        unsigned digits = static_cast<unsigned>(__builtin_ctzll(nonDigit)) / 8;
        if (digits == 0) return false;
        in += digits;
        value = digits <= 4 ? shortDigits(static_cast<std::uint32_t>(first), digits) : leadingDigits(first, digits);
    } else {
        std::uint64_t second = load8(in + 8) - zeros;
        nonDigit = nonDigits(second);
        if (nonDigit == 0) {
            value = scanDigits(0);
        } else {
            unsigned digits = static_cast<unsigned>(__builtin_ctzll(nonDigit)) / 8;
            in += 8 + digits;
            value = eightDigits(first);
            if (digits > 0) {
                auto rest = digits <= 4 ? shortDigits(static_cast<std::uint32_t>(second), digits)
                                        : leadingDigits(second, digits);
                value = value * power[digits] + rest;
            }
        }
    }
    while (in == end && refill()) value = scanDigits(value);
    return true;
}

// A number whose first byte is not a digit: it must be a sign, which may stand
// apart from its digits.
[[gnu::noinline, gnu::cold]] bool readSigned(std::uint32_t& number) {
    bool negative = *in == '-';
    if (!negative && *in != '+') return false;
    ++in;
    std::uint32_t value;
    if (!skipWhite() || !readDigits(value)) return false;
    number = negative ? 0u - value : value;
    return true;
}

// A number: an optional sign, white space, then decimal digits, reduced modulo
// 2^32. The first byte that is not a digit ends it and stays in the input.
// Returns false when there is no digit after the sign and its white space.
[[gnu::always_inline]] inline bool readNumber(std::uint32_t& number) {
    if (!skipWhite()) return false;
    return readDigits(number) || readSigned(number);
}

// After a text of the full longestText bytes, the rest of its line must be blank:
// anything else would be a longer text cut short.
bool restOfLineBlank() {
    do {
        while (*in != '\n' && isWhite(*in)) ++in;
        if (in != end) return *in == '\n';
    } while (refill());
    return true;
}

}  // namespace

// Reads the text of an "i" command, which starts at the first byte that is not
// white space, on this line or a later one, and ends before the newline; writes
// its length, counting the zero byte that ends it, and the text.
void copyString() {
    if (!skipWhite()) badInput();
    // Most texts end at a newline that the buffer holds, with no zero byte in
    // them: they are copied straight into the record as they are searched,
    // what it takes past the text overwritten by what follows it.
    static_assert(textOffset + (longestText + block - 1) / block * block <= longestRecord,
                  "the blocks of a text fit in a record");
    std::size_t size = copyToStop(out + 4, in, longestText);
    if (in[size] == '\n') {
        auto length = static_cast<std::uint32_t>(size) + 1;
        put(&length, 4);
        out[size] = 0;
        out += length;
        in += size;
        return;
    }
    char string[textSize];
    std::size_t taken = 0;
    std::uint32_t length = 0;
    for (;;) {
        // A copy of a fixed block costs no branch on the size; what it takes
        // past the text is overwritten.
        if (size < block && taken + block <= sizeof string) {
            std::memcpy(string + taken, in, block);
        } else {
            std::memcpy(string + taken, in, size);
        }
        taken += size;
        in += size;
        if (taken == longestText || *in == '\n') break;
        if (in != end) {
            // A zero byte within the text ends it; the line goes on.
            if (length == 0) length = static_cast<std::uint32_t>(taken) + 1;
            string[taken++] = 0;
            ++in;
        } else if (!refill()) {
            break;
        }
        size = findStop(in, longestText - taken);
    }
    if (taken == longestText && !restOfLineBlank()) badInput();
    string[taken] = 0;
    if (length == 0) length = static_cast<std::uint32_t>(taken) + 1;
    put(&length, 4);
    // The same way out: only the text and its zero count as written, and what
    // follows the record overwrites the rest, within the room kept for a record.
    static_assert(textOffset + sizeof string <= longestRecord, "the whole buffer fits in a record");
    if (length <= block) {
        std::memcpy(out, string, block);
    } else {
        std::memcpy(out, string, sizeof string);
    }
    out += length;
}

// The script comes on standard input only. A name given as an argument would
// otherwise be ignored, and an empty stream reported as success. Whoever asks
// for help or the version is told where they are.
[[noreturn, gnu::cold]] void noArguments() {
    static const char message[] =
        "cmdpack: no arguments are taken: the script is read from standard input\n"
        "usage: cmdpack < script > records\n"
        "man cmdpack has the manual; cmdlint --version gives the version of cmdpack and its companions\n";
    (void)!write(STDERR_FILENO, message, sizeof message - 1);
    std::_Exit(2);
}

int main(int argc, char**) {
    if (argc > 1) noArguments();
    unsigned char command;
    while (readChar(command)) {
        if (command == '#') {
            if (!skipComment()) {
                flushOutput();
                return 1;
            }
            continue;
        }
        reserveRecord();
        put(&command, 1);
        if (command != 'p') {
            unsigned char prefix;
            std::uint32_t number;
            if (!readChar(prefix)) badInput();
            put(&prefix, 1);
            if (!readNumber(number)) badInput();
            put(&number, 4);
        }
        if (command == 'i' || command == 'a') {
            std::uint32_t month, day, year32;
            if (!readNumber(month) || !readNumber(day) || !readNumber(year32)) badInput();
            // A year is read modulo 2^16: the low 16 bits of the value modulo 2^32.
            auto year = static_cast<std::uint16_t>(year32);
            if (command == 'i') copyString();
            auto mm = static_cast<std::uint8_t>(month);
            auto dd = static_cast<std::uint8_t>(day);
            put(&mm, 1);
            put(&dd, 1);
            put(&year, 2);
        }
    }
    flushOutput();
    return 0;
}
