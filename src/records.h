// The record stream that cmdpack writes, as its companions read it: the layout
// of a record, the checks that tell a stream cmdpack can have written from one
// it cannot, and their reasons. cmdunpack and cmdswap walk each of their
// files (or standard input) through it, record by record.
#pragma once

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "companion.h"

namespace records {

enum class Order { little, big };
constexpr Order hostOrder = companion::hostBigEndian ? Order::big : Order::little;

// Records follow each other with no header, separator or padding:
//   'p'                                      1 byte
//   'a' P u32:N u8:M u8:D u16:Y              10 bytes
//   'i' P u32:N u32:L text\0 u8:M u8:D u16:Y 14 + L bytes, L from 1 to 256
//   any other letter: L P u32:N              6 bytes
// The sizes of the records of fixed size, and where fields are found; a date
// is the record's last dateSize bytes.
constexpr std::size_t plainSize = 1, identifiedSize = 6, datedSize = 10;
constexpr std::size_t prefixAt = 1, numberAt = 2, lengthAt = 6, textAt = 10;
constexpr std::size_t dateSize = 4, monthAt = 0, dayAt = 1, yearAt = 2;
constexpr std::uint32_t longestText = 256;
constexpr std::size_t longestRecord = textAt + longestText + dateSize;

inline bool dated(unsigned char letter) { return letter == 'a' || letter == 'i'; }

// A 4- or 2-byte integer of a record, in the given order.
inline std::uint32_t load32(const unsigned char* bytes, Order order) {
    std::uint32_t value;
    std::memcpy(&value, bytes, 4);
    return order == hostOrder ? value : __builtin_bswap32(value);
}
inline std::uint16_t load16(const unsigned char* bytes, Order order) {
    std::uint16_t value;
    std::memcpy(&value, bytes, 2);
    return order == hostOrder ? value : __builtin_bswap16(value);
}

// A record that cmdpack can have written, where it lies in the input: valid
// until the next record is asked for. Its bytes are followed by at least
// slack more that may be read, whatever they hold, so that a short record or
// text can be copied a fixed block at a time.
constexpr std::size_t slack = 64;
struct Record {
    const unsigned char* bytes;  // the letter, then the other fields
    std::size_t size;
    std::uint64_t offset;  // in the stream
    std::uint32_t length;  // of an "i" record's text, its zero byte counted

    unsigned char letter() const { return bytes[0]; }
    const unsigned char* text() const { return bytes + textAt; }
    const unsigned char* date() const { return bytes + size - dateSize; }
};

// The bytes of a word that are zero, each as its high bit; exact, since no
// carry crosses from one byte into the next.
inline std::uint64_t zeroBytes(std::uint64_t word) {
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7F;
    return ~(((word & low7) + low7) | word | low7);
}

// Whether size bytes at bytes may hold a newline or a zero byte: whether one
// has no bit set outside those of a newline, as only a newline, a zero, 2 and
// 8 have. A word at a time, up to 7 bytes past them, within the slack.
inline bool mayHoldStop(const unsigned char* bytes, std::size_t size) {
    static_assert(slack >= 8, "a word is read at the end of a text");
    constexpr std::uint64_t newline = 0x0A0A0A0A0A0A0A0A;
    std::uint64_t found = 0;
    for (std::size_t at = 0; at < size; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + at, 8);
        std::uint64_t inside = ~std::uint64_t{0};
        if (std::size_t left = size - at; left < 8) {
            // Only the first left bytes in memory are searched.
            inside = companion::hostBigEndian ? ~std::uint64_t{0} << (64 - 8 * left)
                                              : (std::uint64_t{1} << 8 * left) - 1;
        }
        found |= zeroBytes(word & ~newline) & inside;
    }
    return found != 0;
}

// The reason why a text field of length bytes cannot have come from a script,
// or nullptr when it can.
inline const char* badText(const unsigned char* text, std::uint32_t length) {
    if (text[length - 1] != 0) return "text without its terminating zero byte";
    if (length > 1 && companion::isWhite(text[0])) return "text starting with white space";
    if (mayHoldStop(text, length - 1)) {
        if (std::memchr(text, '\n', length - 1)) return "newline within a text";
        if (std::memchr(text, 0, length - 1)) return "zero byte within a text";
    }
    return nullptr;
}

// A file (standard input, or a file named on the command line) as a stream
// of records, each checked before it is given out. Output is flushed before
// each read, so that a stream fed record by record gets each result at once.
class Walker {
public:
    // name is the file's in messages, or nullptr for standard input read
    // with no file named. A quiet walker says nothing of a record that
    // cmdpack cannot have written: its reason stays for reason().
    Walker(companion::Output& output, Order byteOrder, int descriptor, const char* name, bool quietly = false)
        : out(output), order(byteOrder), fd(descriptor), file(name), quiet(quietly) {}

    // The next record, in record; false at the end of the stream, or where it
    // fails: a record that cmdpack cannot have written (the output so far is
    // flushed, then "PROGRAM: [FILE: ]REASON at byte OFFSET", status 1) or a
    // read error (status 2).
    [[gnu::always_inline]] bool next(Record& record) {
        at += taken;
        offset += taken;
        taken = 0;
        if (!need(1)) return false;
        unsigned char letter = at[0];
        if (companion::isWhite(letter)) return bad("white space as a command letter", script(plainSize));
        if (letter == '#') return bad("\"#\" as a command letter", script(plainSize));
        std::size_t size = letter == 'p' ? plainSize : dated(letter) ? datedSize : identifiedSize;
        std::uint32_t length = 0;
        if (letter == 'i') {
            // Through its length, which gives its size.
            if (!need(textAt)) return bad("record cut short");
            length = load32(at + lengthAt, order);
            // A blank prefix, as in a script's "i A 1 ...", is no other order's.
            if (length == 0 || length > longestText)
                return bad("text length out of range",
                           companion::isWhite(at[prefixAt]) ? script() : otherOrder(length));
            size = textAt + length + dateSize;
        }
        if (!need(size)) return bad("record cut short");
        if (letter != 'p' && companion::isWhite(at[prefixAt])) return bad("white space as a prefix", script());
        if (letter == 'i')
            if (const char* reason = badText(at + textAt, length)) return bad(reason);
        record = {at, size, offset, length};
        taken = size;
        return true;
    }

    // 0 once the stream was read to its end, 1 where it holds a record that
    // cmdpack cannot have written, 2 where it could not be read.
    int status() const { return failure; }

    // Where the stream holds a record that cmdpack cannot have written: why,
    // as "REASON at byte OFFSET", with the hint where there is one.
    const char* reason() const { return why; }

    // Then the stream's bytes from that record to its end, given to
    // each(bytes, size, offset) a block at a time, after which the stream
    // counts as read to its end (status 0), or as one that could not be read
    // where a read fails (said so, status 2).
    template <class Each>
    void rest(Each each) {
        for (;;) {
            if (end != at) each(at, static_cast<std::size_t>(end - at), offset);
            offset += static_cast<std::uint64_t>(end - at);
            at = end = input;
            if (ended) break;
            out.flush();
            ssize_t got = companion::readSome(fd, input, inputSize);
            if (got < 0) return fail(2, file ? "%s" : "read error: %s", std::strerror(errno));
            ended = got == 0;
            end += got;
        }
        failure = 0;
    }

private:
    // Makes sure that size bytes, at most a record's, are buffered at at.
    // Returns false when the stream ends first.
    bool need(std::size_t size) { return static_cast<std::size_t>(end - at) >= size || fill(size); }

    [[gnu::noinline]] bool fill(std::size_t size) {
        while (static_cast<std::size_t>(end - at) < size && !ended) {
            std::size_t kept = static_cast<std::size_t>(end - at);
            std::memmove(input, at, kept);
            at = input;
            end = input + kept;
            out.flush();
            ssize_t got = companion::readSome(fd, input + kept, inputSize - kept);
            if (got < 0) {
                fail(2, file ? "%s" : "read error: %s", std::strerror(errno));
                return false;
            }
            if (got == 0) ended = true;
            end += got;
        }
        return static_cast<std::size_t>(end - at) >= size;
    }

    // What starts a command script, where a stream starts: a comment, a blank
    // line or an indent, or a letter and the blank after it. A stream that
    // begins so is most likely a script given in place of its records. Where
    // a letter is read, that is up to byte 1: after a "p", the one record of
    // a single byte, its blank is read as the next letter.
    [[gnu::noinline, gnu::cold]] const char* script(std::uint64_t upTo = 0) const {
        return offset <= upTo ? " (this looks like a command script: cmdpack turns a script into its records)" : "";
    }

    // A text length out of range that, its bytes reversed, gives a record
    // cmdpack can have written (as far as the stream goes) most likely comes
    // from a host of the other byte order: the words to add that say so and
    // name the option that reads it, or none.
    [[gnu::noinline, gnu::cold]] const char* otherOrder(std::uint32_t length) {
        std::uint32_t reversed = __builtin_bswap32(length);
        if (reversed == 0 || reversed > longestText || companion::isWhite(at[prefixAt])) return "";
        if (need(textAt + reversed + dateSize) && badText(at + textAt, reversed)) return "";
        return order == Order::little ? " (the stream may be big-endian: try -b)"
                                      : " (the stream may be little-endian: try -l)";
    }

    // A stream that fails where a read error already ended it has said why.
    [[gnu::noinline, gnu::cold]] bool bad(const char* reason, const char* hint = "") {
        if (failure == 0) fail(1, "%s at byte %llu%s", reason, static_cast<unsigned long long>(offset), hint);
        return false;
    }

    // A read error is said even by a quiet walker. The reading ends: the
    // walk asks for no more records.
    [[gnu::format(printf, 3, 4), gnu::noinline, gnu::cold]] void fail(int status, const char* format, ...) {
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(why, sizeof why, format, arguments);
        va_end(arguments);
        failure = status;
        if (quiet && status == 1) return;
        out.flush();
        std::fprintf(stderr, "%s: %s%s%s\n", companion::program, file ? file : "", file ? ": " : "", why);
    }

    companion::Output& out;
    Order order;
    int fd;
    const char* file;
    bool quiet;
    int failure = 0;
    char why[256] = {};
    // The bytes not yet given out are [at, end) of input, after the taken
    // bytes of the record last given out; offset counts the bytes before at.
    // The slack after inputSize is never filled.
    static constexpr std::size_t inputSize = 128 * 1024;
    static_assert(inputSize >= longestRecord, "a whole record fits in the buffer");
    unsigned char input[inputSize + slack] = {};
    const unsigned char* at = input;
    const unsigned char* end = input;
    std::size_t taken = 0;
    std::uint64_t offset = 0;
    bool ended = false;
};

// Each file named in [first, last) in turn, "-" for standard input, or
// standard input where none is named, walked through a Walker, its records
// given to each: as cat does, a file that cannot be opened or read, or that
// holds a record cmdpack cannot have written, is said to be so, and the
// files after it are still read. Returns the worst status of the files: 0, 1
// for a stream that cmdpack cannot have written, 2 for a file that cannot be
// read. A write error ends the program (status 2). Given shown, a walk says
// nothing of a record that cmdpack cannot have written, but gives the quiet
// walker to shown, which shows the reason and the rest of the stream in the
// output, and the stream counts as read to its end.
template <class Each, class Shown = std::nullptr_t>
int walkFiles(companion::Output& out, Order order, char** first, char** last, Each each, Shown shown = nullptr) {
    constexpr bool quiet = !std::is_same_v<Shown, std::nullptr_t>;
    int status = 0;
    auto walk = [&](int fd, const char* name) {
        Walker in(out, order, fd, name, quiet);
        for (Record record{}; in.next(record);) each(record);
        if constexpr (quiet)
            if (in.status() == 1) shown(in);
        status = std::max(status, in.status());
    };
    if (first == last) walk(STDIN_FILENO, nullptr);
    for (; first != last; ++first) {
        if (std::strcmp(*first, "-") == 0) {
            walk(STDIN_FILENO, *first);
            continue;
        }
        int fd = open(*first, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            out.flush();
            std::fprintf(stderr, "%s: %s: %s\n", companion::program, *first, std::strerror(errno));
            status = 2;
            continue;
        }
        walk(fd, *first);
        close(fd);
    }
    out.flush();
    return status;
}

}  // namespace records
