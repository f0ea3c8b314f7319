// cmdlint --lsp: a language server (LSP 3.17) on standard input and output.
// It holds the documents that the editor opens, as the UTF-8 bytes that the
// editor writes when it saves them, checks each whole after every change with
// the same checker as the command line, and publishes its diagnostics; it
// answers hovers with the record of the command under the cursor, code
// actions with the edits that make a diagnostic go (each, or all the certain
// ones at once), and formatting with cmdfmt's layout. It opens no file and
// runs nothing: every byte it checks comes from the client (the layout reads
// and writes files in memory).
//
// What only the server knows: the documents, the position encoding agreed on
// at initialize, and the settings. Positions in the protocol are a line and a
// count of the encoding's units on it, lines ending at a newline, a CRLF or a
// lone carriage return; the checker's are byte offsets, lines that end at a
// newline only, and byte columns. They are converted here, both ways, exactly.

#include "lsp.h"

#include <malloc.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "document.h"
#include "hints.h"
#include "layout.h"

namespace lsp {
namespace {

using checker::Codes;
using checker::Position;
using nlohmann::json;

// ---- Frames: Content-Length headers and their bodies ------------------------

// Reads standard input through a buffer that holds at most one header block
// and one body.
class Input {
public:
    // Reads the next message's header; false at the end of the input. A
    // header block without a valid length (none, not a number, past 2^64 - 1,
    // or two that differ) is dropped, and what follows it read as the next
    // header block, as its body's length is not known; a message longer than
    // largestMessage is skipped, its body counted off unread. Then the next
    // message's read. Its body is then read through Body.
    bool next() {
        for (;;) {
            std::size_t end;
            bool logged = false;  // one line for a long header block, not one a read
            while ((end = headerEnd()) == std::string::npos) {
                if (buffer.size() > longestHeader) {
                    if (!logged) log("a header block longer than %zu bytes, skipped", longestHeader);
                    logged = true;
                    buffer.erase(0, buffer.size() - 3);  // a "\r\n\r" may straddle the cut
                }
                if (!fill()) return false;
            }
            std::string header = buffer.substr(0, end);
            buffer.erase(0, end + 4);
            std::uint64_t length = 0;
            if (const char* why = contentLength(header, length)) {
                log("a header block %s, skipped", why);
                continue;
            }
            if (length > largestMessage) {
                log("a message of %" PRIu64 " bytes, over the limit of %zu, skipped unread", length, largestMessage);
                if (!skip(length)) return false;
                continue;
            }
            remaining = static_cast<std::size_t>(length);
            return true;
        }
    }

    // Up to size bytes of the body; 0 at its end, or at the end of the input.
    std::size_t read(char* to, std::size_t size) {
        size = std::min(size, remaining);
        if (size == 0) return 0;
        if (buffer.empty()) {
            ssize_t got = readSome(to, size);
            if (got <= 0) return 0;
            remaining -= static_cast<std::size_t>(got);
            return static_cast<std::size_t>(got);
        }
        size = std::min(size, buffer.size());
        std::memcpy(to, buffer.data(), size);
        buffer.erase(0, size);
        remaining -= size;
        return size;
    }

    // What is left of the body, unread.
    std::size_t left() const { return remaining; }

    // Drops what is left of the body; false when the input ends first.
    bool finish() {
        bool whole = skip(remaining);
        remaining = 0;
        return whole;
    }

    // Whether more of the input is there to be read at once: buffered, or
    // ready (its end too).
    bool waiting() const {
        pollfd ready = {STDIN_FILENO, POLLIN, 0};
        return !buffer.empty() || poll(&ready, 1, 0) > 0;
    }

    static void log(const char* format, ...) __attribute__((format(printf, 1, 2))) {
        va_list args;
        va_start(args, format);
        std::fputs("cmdlint --lsp: ", stderr);
        std::vfprintf(stderr, format, args);
        std::fputc('\n', stderr);
        va_end(args);
    }

private:
    static constexpr std::size_t longestHeader = 8192;

    std::size_t headerEnd() const { return buffer.find("\r\n\r\n"); }

    using Chunk = char[65536];

    static ssize_t readSome(char* to, std::size_t size) {
        ssize_t got;
        do got = ::read(STDIN_FILENO, to, size);
        while (got < 0 && errno == EINTR);
        return got;
    }

    bool fill() {
        Chunk chunk;
        ssize_t got = readSome(chunk, sizeof chunk);
        if (got <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    // Drops length bytes of the input, those buffered first.
    bool skip(std::uint64_t length) {
        for (;;) {
            auto dropped = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
            buffer.erase(0, dropped);
            length -= dropped;
            if (length == 0) return true;
            if (!fill()) return false;
        }
    }

    // Content-Length: DIGITS, its name in any case; other headers are let be.
    // Why the header block has no length, or nullptr.
    static const char* contentLength(const std::string& header, std::uint64_t& length) {
        bool found = false;
        for (std::size_t from = 0; from <= header.size();) {
            std::size_t to = header.find("\r\n", from);
            if (to == std::string::npos) to = header.size();
            std::string line = header.substr(from, to - from);
            from = to + 2;
            const char name[] = "content-length:";
            if (line.size() < sizeof name - 1 || strncasecmp(line.c_str(), name, sizeof name - 1) != 0) continue;
            std::size_t i = sizeof name - 1;
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            std::uint64_t value = 0;
            std::size_t digits = 0;
            for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
                auto digit = static_cast<std::uint64_t>(line[i] - '0');
                if (value > (UINT64_MAX - digit) / 10) return "with a Content-Length past 2^64 - 1";
                value = value * 10 + digit;
            }
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            if (digits == 0 || i != line.size()) return "with a Content-Length that is not a number";
            if (found && value != length) return "with two Content-Lengths that differ";
            length = value;
            found = true;
        }
        return found ? nullptr : "without a Content-Length";
    }

    std::string buffer;
    std::size_t remaining = 0;  // of the body being read
};

// The bytes of a JSON string between its quotes, decoded in place as JSON
// reads them (escapes, surrogate pairs); false where they are no string's:
// a control character, a bad escape, a lone surrogate, bytes that are not
// UTF-8. A string's decoded bytes are never more than its written ones.
bool decodeString(std::string& s) {
    const std::size_t n = s.size();
    std::size_t to = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(s.data());
    auto hex = [&](std::size_t at, std::uint32_t& value) {
        value = 0;
        for (std::size_t k = at; k < at + 4; ++k) {
            if (k >= n || !std::isxdigit(bytes[k])) return false;
            unsigned char c = bytes[k];
            value = value << 4 | static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        return true;
    };
    for (std::size_t i = 0; i < n;) {
        unsigned char c = bytes[i];
        if (c < 0x20) return false;
        if (c >= 0x80) {
            std::uint32_t point;
            std::size_t length = checker::utf8(bytes + i, n - i, point);
            if (length == 0) return false;
            std::memmove(bytes + to, bytes + i, length);
            to += length;
            i += length;
            continue;
        }
        ++i;
        if (c != '\\') {
            bytes[to++] = c;
            continue;
        }
        if (i == n) return false;
        const char* plain = std::strchr("\"\\/bfnrt", bytes[i]);
        if (plain && *plain) {
            bytes[to++] = static_cast<unsigned char>("\"\\/\b\f\n\r\t"[plain - "\"\\/bfnrt"]);
            ++i;
            continue;
        }
        std::uint32_t point, low;
        if (bytes[i] != 'u' || !hex(i + 1, point)) return false;
        i += 5;
        if (point >= 0xdc00 && point <= 0xdfff) return false;
        if (point >= 0xd800 && point <= 0xdbff) {
            if (i + 1 >= n || bytes[i] != '\\' || bytes[i + 1] != 'u' || !hex(i + 2, low) || low < 0xdc00 || low > 0xdfff)
                return false;
            point = 0x10000 + ((point - 0xd800) << 10) + (low - 0xdc00);
            i += 6;
        }
        int extra = point < 0x80 ? 0 : point < 0x800 ? 1 : point < 0x10000 ? 2 : 3;
        bytes[to++] = static_cast<unsigned char>(extra == 0 ? point : ((0xff00u >> (extra + 1)) & 0xff) | (point >> (6 * extra)));
        for (int k = extra - 1; k >= 0; --k) bytes[to++] = static_cast<unsigned char>(0x80 | ((point >> (6 * k)) & 0x3f));
    }
    s.resize(to);
    return true;
}

// A message's body as a stream, read from the input as the JSON parser asks
// for it: a large one is never held whole beside what is parsed from it. A
// byte that is no part of a UTF-8 character, which JSON cannot hold, is read
// as U+FFFD, so that the rest of the message is read all the same (its id,
// the document it is about); notUtf8 then says so. A string longer than
// longShort bytes as written (a document's text) is taken out of the stream,
// which the parser then reads as an empty string, and decoded here into one
// string of the body's remaining size, with no copy in between: the parser
// would hold it twice as it grows (its value and the token's bytes for its
// messages) and copy each as it doubles. Such a string that is no JSON
// string is given to the parser with a control character in it, which it
// refuses as it refuses the rest.
class Body {
public:
    // The strings taken out, each with the count of strings before it.
    using Taken = std::vector<std::pair<std::size_t, std::string>>;
    Body(Input& from, Taken& to) : input(from), taken(to) {}
    bool notUtf8 = false;

    // The body's bytes as the parser reads them, one at a time: equal to the
    // end, Bytes(), once the body has ended.
    class Bytes {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = const char&;
        Bytes() = default;
        explicit Bytes(Body& body) : from(&body) {}
        reference operator*() const { return from->out[from->next]; }
        Bytes& operator++() {
            ++from->next;
            return *this;
        }
        bool operator==(const Bytes& other) const { return ended() == other.ended(); }
        bool operator!=(const Bytes& other) const { return !(*this == other); }

    private:
        bool ended() const { return !from || !from->more(); }
        Body* from = nullptr;
    };

private:
    // Whether a byte is left to read, reading on where out is spent.
    bool more() {
        if (next < out.size()) return true;
        out.clear();
        next = 0;
        while (out.empty()) {
            bool last;
            std::size_t got = read(last);
            if (got > 0) scan(got);
            if (!last) continue;
            // The body ends inside a string: the parser says so.
            out += state == State::longString ? std::string("\x01") : held;
            held.clear();
            raw.clear();
            state = State::outside;
            return !out.empty();
        }
        return true;
    }

    // Reads the next bytes of the body into chunk, each that begins no UTF-8
    // character as U+FFFD; last: the body has ended.
    std::size_t read(bool& last) {
        std::size_t end = cut + input.read(reinterpret_cast<char*>(incoming) + cut, sizeof incoming - cut);
        last = end == cut;
        std::size_t size = 0, at = 0;
        while (at < end) {
            std::uint32_t point;
            std::size_t length = incoming[at] < 0x80 ? 1 : checker::utf8(incoming + at, end - at, point);
            if (length == 0 && !last && end - at < 4) break;  // a character that the next read may end
            if (length == 0) {
                std::memcpy(chunk + size, "\xef\xbf\xbd", 3);
                size += 3;
                notUtf8 = true;
                ++at;
                continue;
            }
            std::memcpy(chunk + size, incoming + at, length);
            size += length;
            at += length;
        }
        cut = end - at;
        std::memmove(incoming, incoming + at, cut);
        return size;
    }

    void scan(std::size_t size) {
        for (std::size_t i = 0; i < size;) {
            if (state == State::outside) {
                auto* quote = static_cast<const char*>(std::memchr(chunk + i, '"', size - i));
                std::size_t to = quote ? static_cast<std::size_t>(quote - chunk) + 1 : size;
                out.append(chunk + i, to - i);
                i = to;
                if (quote) {
                    state = State::held;
                    escaped = false;
                }
                continue;
            }
            // Up to the closing quote, an escaped one not counting.
            std::size_t to = i;
            for (; to < size; ++to) {
                if (escaped)
                    escaped = false;
                else if (chunk[to] == '\\')
                    escaped = true;
                else if (chunk[to] == '"')
                    break;
            }
            (state == State::held ? held : raw).append(chunk + i, to - i);
            if (state == State::held && held.size() > longShort) {
                raw.reserve(held.size() + (size - to) + cut + input.left());
                raw = held;
                held.clear();
                held.shrink_to_fit();
                state = State::longString;
            }
            i = to;
            if (to == size) break;
            // The closing quote.
            ++i;
            if (state == State::held) {
                out += held;
                held.clear();
            } else if (decodeString(raw)) {
                taken.emplace_back(strings, std::move(raw));
                raw = std::string();
            } else {
                out += '\x01';
                raw = std::string();
            }
            out += '"';
            ++strings;
            state = State::outside;
        }
    }

    static constexpr std::size_t longShort = 65536;
    Input& input;
    Taken& taken;
    enum class State { outside, held, longString } state = State::outside;
    bool escaped = false;
    std::size_t strings = 0;  // ended so far
    std::string out, held, raw;
    std::size_t next = 0;  // the next byte of out to read
    unsigned char incoming[65536];
    std::size_t cut = 0;  // the bytes of incoming that begin a character cut short
    char chunk[3 * sizeof incoming];
};

// Builds a message's JSON as nlohmann's own parser does, but moves each
// string out of the lexer where that parser copies it: a document's text is
// then held once while it is parsed, beside the body it comes from. It stops
// at a value nested deeper than deepestNesting: what is built, and so all
// that the server copies, compares or writes of a client's value, is never
// deeper than that, since nlohmann's copy, dump and comparison recurse.
class Builder {
public:
    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(json::number_integer_t value) { return put(value); }
    bool number_unsigned(json::number_unsigned_t value) { return put(value); }
    bool number_float(json::number_float_t value, const json::string_t&) { return put(value); }
    bool string(json::string_t& value) { return put(std::move(taken(value))); }
    bool binary(json::binary_t& value) { return put(json::binary(std::move(value))); }
    bool start_object(std::size_t) { return open(json::object()); }
    bool key(json::string_t& name) {
        pendingKey = std::move(taken(name));
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    // What is read of the message, when the parse stops early too.
    json root;
    bool tooDeep = false;
    // The strings the body took out of the stream, for the parser's empty
    // ones in their places.
    Body::Taken long_;

private:
    // The value in the open container, or the root: the open containers do
    // not move, as only the innermost one grows.
    json* place(json&& value) {
        if (open_.empty()) {
            root = std::move(value);
            return &root;
        }
        json& top = *open_.back();
        if (top.is_object()) return &(top[pendingKey] = std::move(value));
        top.push_back(std::move(value));
        return &top.back();
    }
    // A string the parser read, or the one taken out in its place.
    json::string_t& taken(json::string_t& read) {
        if (next < long_.size() && long_[next].first == strings) read = std::move(long_[next++].second);
        ++strings;
        return read;
    }
    bool put(json&& value) {
        place(std::move(value));
        return true;
    }
    bool open(json&& value) {
        if (open_.size() == deepestNesting) {
            tooDeep = true;
            return false;
        }
        open_.push_back(place(std::move(value)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    std::vector<json*> open_;
    std::string pendingKey;
    std::size_t strings = 0, next = 0;  // read, and taken out
};

void send(const json& message) {
    std::string body = message.dump(-1, ' ', false, json::error_handler_t::replace);
    std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    companion::writeOut(reinterpret_cast<const unsigned char*>(frame.data()), frame.size());
}

// ---- Errors ----------------------------------------------------------------

enum ErrorCode {
    parseError = -32700,
    invalidRequest = -32600,
    methodNotFound = -32601,
    invalidParams = -32602,
    serverNotInitialized = -32002,
    requestFailed = -32803,
};

struct Error {
    int code;
    std::string message;
};

[[noreturn]] void badParams(const std::string& what) { throw Error{invalidParams, what}; }

// A member of the type asked for, or invalid params.
const json& member(const json& object, const char* name, json::value_t type) {
    if (!object.is_object()) badParams(std::string("an object is needed around \"") + name + "\"");
    auto found = object.find(name);
    bool numeric = type == json::value_t::number_unsigned;
    if (found == object.end() || (numeric ? !found->is_number_unsigned() : found->type() != type))
        badParams(std::string("\"") + name + "\" is missing or of the wrong type");
    return *found;
}
const json& object(const json& in, const char* name) { return member(in, name, json::value_t::object); }
const std::string& string(const json& in, const char* name) {
    return member(in, name, json::value_t::string).get_ref<const std::string&>();
}
std::uint64_t unsignedNumber(const json& in, const char* name) {
    return member(in, name, json::value_t::number_unsigned).get<std::uint64_t>();
}

// ---- The server --------------------------------------------------------------

// A diagnostic as the checker gives it, with what the protocol's needs.
struct Found {
    checker::Code code;
    Position position;
    std::string message;
    Position command;
    bool inCommand;
    std::uint64_t sequence;  // in the checker's order, for a stable sort
};

bool before(const Found& a, const Found& b) {
    return a.position.offset != b.position.offset ? a.position.offset < b.position.offset : a.sequence < b.sequence;
}

// Keeps the first mostDiagnostics diagnostics in position order, with their
// messages, and counts all. Those kept are a heap whose top is the last of
// them: once there are that many, a diagnostic after it is only counted, its
// message never built, and one before it takes its place.
class Collector : public checker::Sink {
public:
    Collector() { checkpoints = true; }
    void checkpoint(const checker::Resume& at) override { resumes.push_back(at); }
    void diagnostic(const checker::Diagnostic& d) override {
        if (!stop && checker::codes[d.code].severity == checker::Severity::error) stop = d.position;
        // Those the checker only counted came before this one.
        std::uint64_t sequence = counted + count++;
        if (found.size() == mostDiagnostics) {
            if (d.position.offset >= countFrom) return;
            std::pop_heap(found.begin(), found.end(), before);
            found.pop_back();
        }
        found.push_back({d.code, d.position, d.message(), d.command, d.inCommand, sequence});
        std::push_heap(found.begin(), found.end(), before);
        // A later one comes after an equal offset: past the last kept, the
        // checker counts them.
        if (found.size() == mostDiagnostics) countFrom = found.front().position.offset;
    }
    // Those kept, in position order, and the count of all.
    void sort() {
        std::sort_heap(found.begin(), found.end(), before);
        count += counted;
    }
    std::vector<Found> found;
    std::uint64_t count = 0;
    std::vector<checker::Resume> resumes;
    std::optional<Position> stop;  // the first error, where cmdpack stops
};

// Finds the command whose bytes hold an offset.
class RecordFinder : public checker::Sink {
public:
    explicit RecordFinder(std::uint64_t at) : offset(at) { records = true; }
    void diagnostic(const checker::Diagnostic&) override {}
    bool record(const checker::Record& r) override {
        if (r.letter.offset > offset) return false;
        if (offset < r.end) {
            found = r;
            hit = true;
            return false;
        }
        return true;
    }
    std::uint64_t offset;
    checker::Record found{};
    bool hit = false;
};

// The groups of a record as cmdunpack --hex writes them, each field's bytes in
// the order of a host, for the bytes that cmdpack writes of it.
std::string groups(const checker::Record& r, bool bigEndian) {
    std::string line;
    std::uint64_t left = r.written;
    auto group = [&](const unsigned char* bytes, std::size_t size) {
        if (left == 0) return;
        size = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
        left -= size;
        char hex[3];
        if (!line.empty()) line += ' ';
        for (std::size_t i = 0; i < size; ++i) {
            std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
            line += hex;
        }
    };
    auto integer = [&](std::uint32_t value, std::size_t size) {
        unsigned char bytes[4];
        for (std::size_t i = 0; i < size; ++i) {
            std::size_t shift = 8 * (bigEndian ? size - 1 - i : i);
            bytes[i] = static_cast<unsigned char>(value >> shift);
        }
        group(bytes, size);
    };
    group(&r.command, 1);
    if (r.fields >= 1) group(&r.prefix, 1);
    if (r.fields >= 2) integer(r.number, 4);
    if (r.hasText) {
        integer(r.length, 4);
        group(r.text, r.length);
    }
    if (r.fields >= 3) {
        integer(r.month & 0xff, 1);
        integer(r.day & 0xff, 1);
        integer(r.year, 2);
    }
    return line;
}


class Server {
public:
    Server(const checker::Options& defaults, const char* version) : base(defaults), serverVersion(version) {}

    // Changes that come while a check runs are applied together when it
    // ends, and only the last text is checked: a document is published once
    // no message waits to be read, or before a request is answered.
    int run() {
        Input input;
        for (;;) {
            if (!input.waiting()) publishChanged();
            if (!input.next()) break;
            Builder builder;
            bool parsed, notUtf8;
            {
                Body body(input, builder.long_);
                parsed = json::sax_parse(Body::Bytes(body), Body::Bytes(), &builder);
                notUtf8 = body.notUtf8;
            }
            if (!input.finish()) return 1;  // the input ends inside the body
            if (parsed && !notUtf8)
                handle(builder.root);
            else
                refuse(builder, notUtf8);
            if (exited) return shutDown ? 0 : 1;
        }
        return 1;
    }

private:
    // A message whose parse stopped, or that holds bytes that are not
    // UTF-8: answered where its id was read, skipped otherwise. A didOpen or
    // didChange whose document can be named leaves it known, and not
    // checked: its text is not known.
    void refuse(const Builder& builder, bool notUtf8) {
        Error error = builder.tooDeep ? Error{invalidRequest, "a message nested deeper than " +
                                                                  std::to_string(deepestNesting) + " levels"}
                      : notUtf8       ? Error{parseError, "a message with bytes that are not UTF-8"}
                                      : Error{parseError, "a message that is not JSON"};
        const json& root = builder.root;
        auto id = root.is_object() ? root.find("id") : root.end();
        bool readable = id != root.end() && (id->is_number_integer() || id->is_string());
        const std::string* uri = readable ? nullptr : untakenDocument(root);
        Input::log("%s, %s", error.message.c_str(),
                   readable ? "answered with its id" : uri ? "its document not checked" : "skipped");
        if (readable) reply(*id, error);
        if (!uri) return;
        Document& document = documents[*uri];
        document = Document{};
        document.untaken = builder.tooDeep
                               ? "its message nests deeper than " + std::to_string(deepestNesting) + " levels"
                           : notUtf8 ? "it holds bytes that are not UTF-8, which a message cannot carry (is the file in "
                                       "another encoding?)"
                                     : "its message is not JSON";
        document.unpublished = true;
    }

    // The document of a didOpen, or of a didChange of an open one, that a
    // message read in part names; null if it is no such message.
    const std::string* untakenDocument(const json& message) const {
        if (!message.is_object()) return nullptr;
        auto method = message.find("method");
        auto params = message.find("params");
        if (method == message.end() || params == message.end() || !params->is_object()) return nullptr;
        bool opens = *method == "textDocument/didOpen";
        if (!opens && *method != "textDocument/didChange") return nullptr;
        auto item = params->find("textDocument");
        if (item == params->end() || !item->is_object()) return nullptr;
        auto uri = item->find("uri");
        if (uri == item->end() || !uri->is_string()) return nullptr;
        const std::string& name = uri->get_ref<const std::string&>();
        // A URI that held bytes of no character is not the editor's.
        if (name.find("\xef\xbf\xbd") != std::string::npos) return nullptr;
        return opens || documents.count(name) ? &name : nullptr;
    }

    void handle(json& message) {
        if (!message.is_object()) {
            Input::log("a message that is not a JSON object, skipped");
            return;
        }
        auto id = message.find("id");
        bool request = id != message.end();
        auto method = message.find("method");
        bool named = method != message.end() && method->is_string();
        // A response to a request of the server's (a refresh, whose answer
        // says nothing).
        bool response = !named && (message.find("result") != message.end() || message.find("error") != message.end());
        if (response) return;
        if (request && !id->is_number_integer() && !id->is_string()) {
            Input::log("a request whose id is not an integer or a string, answered with -32600 and id null");
            reply(nullptr, Error{invalidRequest, "an id is an integer or a string"});
            return;
        }
        if (!named) {
            if (request)
                reply(*id, Error{invalidRequest, "a request needs a method, a string"});
            else
                Input::log("a notification without a method, a string, skipped");
            return;
        }
        const std::string& name = method->get_ref<const std::string&>();
        json none = json::object();
        auto paramsAt = message.find("params");
        json& params = paramsAt == message.end() ? none : *paramsAt;
        try {
            if (request) {
                publishChanged();
                reply(*id, call(name, params));
            } else {
                notice(name, params);
            }
        } catch (Error& error) {
            if (request)
                reply(*id, error);
            else
                Input::log("%s: %s", name.c_str(), error.message.c_str());
        } catch (json::exception& error) {
            if (request)
                reply(*id, Error{invalidParams, error.what()});
            else
                Input::log("%s: %s", name.c_str(), error.what());
        }
    }

    void reply(const json& id, const json& result) { send({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}); }
    void reply(const json& id, const Error& error) {
        send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", error.code}, {"message", error.message}}}});
    }

    json call(const std::string& name, json& params) {
        if (name == "initialize") {
            if (initialized) throw Error{invalidRequest, "initialize was sent already"};
            return initialize(params);
        }
        if (!initialized) throw Error{serverNotInitialized, "the server is not initialized"};
        if (shutDown) throw Error{invalidRequest, "the server is shut down"};
        if (name == "shutdown") {
            shutDown = true;
            return nullptr;
        }
        if (name == "textDocument/hover") return hover(params);
        if (name == "textDocument/codeAction") return codeActions(params);
        if (name == "textDocument/formatting") return formatting(params);
        if (name == "textDocument/inlayHint") return inlayHint(params);
        throw Error{methodNotFound, "no method " + name};
    }

    void notice(const std::string& name, json& params) {
        if (name == "exit") {
            exited = true;
            return;
        }
        if (!initialized || shutDown) return;
        if (name == "textDocument/didOpen") return open(params);
        if (name == "textDocument/didChange") return change(params);
        if (name == "textDocument/didClose") return close(params);
        if (name == "workspace/didChangeConfiguration") return configure(params);
        // initialized, $/cancelRequest (every request is answered before the
        // next is read) and the rest: nothing to do.
    }

    json initialize(const json& params) {
        if (!params.is_object()) badParams("the params of initialize are an object");
        encoding = Encoding::utf16;
        markdown = false;
        auto capabilities = params.find("capabilities");
        if (capabilities != params.end() && capabilities->is_object()) {
            const json* refresh = &*capabilities;
            for (const char* name : {"workspace", "inlayHint", "refreshSupport"}) {
                auto found = refresh->is_object() ? refresh->find(name) : refresh->end();
                refresh = found != refresh->end() ? &*found : nullptr;
                if (!refresh) break;
            }
            refreshesHints = refresh && *refresh == true;
            const json* formats = &*capabilities;
            for (const char* name : {"textDocument", "hover", "contentFormat"}) {
                auto found = formats->is_object() ? formats->find(name) : formats->end();
                formats = found != formats->end() ? &*found : nullptr;
                if (!formats) break;
            }
            if (formats && formats->is_array())
                markdown = std::find(formats->begin(), formats->end(), "markdown") != formats->end();
            auto general = capabilities->find("general");
            if (general != capabilities->end() && general->is_object()) {
                auto offered = general->find("positionEncodings");
                if (offered != general->end() && offered->is_array()) {
                    bool utf32 = false;
                    for (const json& e : *offered) {
                        if (e == "utf-8") encoding = Encoding::utf8;
                        utf32 = utf32 || e == "utf-32";
                    }
                    if (encoding != Encoding::utf8 && utf32) encoding = Encoding::utf32;
                }
            }
        }
        auto options = params.find("initializationOptions");
        if (options != params.end()) applySettings(*options);
        initialized = true;
        const char* names[] = {"utf-8", "utf-16", "utf-32"};
        return {
            {"capabilities",
             {{"positionEncoding", names[static_cast<int>(encoding)]},
              {"textDocumentSync", {{"openClose", true}, {"change", 2}}},
              {"hoverProvider", true},
              {"codeActionProvider", {{"codeActionKinds", {"quickfix", fixAllKind}}}},
              {"documentFormattingProvider", true},
              {"inlayHintProvider", true}}},
            {"serverInfo", {{"name", "cmdlint"}, {"version", serverVersion}}},
        };
    }

    // {"disable": [CODE, ...], "warningsAreErrors": bool, "inlayHints":
    // bool}, a member left out meaning none, false and true; false when it is
    // not such an object, and then nothing changes.
    bool applySettings(const json& settings) {
        if (!settings.is_object()) return false;
        auto disable = settings.find("disable");
        auto errors = settings.find("warningsAreErrors");
        auto hints = settings.find("inlayHints");
        if (disable == settings.end() && errors == settings.end() && hints == settings.end()) return false;
        if ((disable != settings.end() && !disable->is_array()) || (errors != settings.end() && !errors->is_boolean()) ||
            (hints != settings.end() && !hints->is_boolean())) {
            Input::log("settings: \"disable\" is not an array, or \"warningsAreErrors\" or \"inlayHints\" not a "
                       "boolean, let be");
            return false;
        }
        Codes off = 0;
        if (disable != settings.end()) {
            for (const json& code : *disable) {
                int found = code.is_string() ? checker::codeNamed(code.get_ref<const std::string&>().c_str(),
                                                                  code.get_ref<const std::string&>().size())
                                             : -1;
                if (found >= checker::firstWarning)
                    off |= checker::bit(found);
                else
                    Input::log("settings: \"disable\" holds what is no warning's code");
            }
        }
        disabled = off;
        warningsAreErrors = errors != settings.end() && errors->get<bool>();
        showHints = hints == settings.end() || hints->get<bool>();
        return true;
    }

    // New settings: the diagnostics published again, and the hints asked for
    // again where they were turned on or off and the client can be asked to.
    void configure(const json& params) {
        const json& settings = object(params, "settings");
        auto nested = settings.find("cmdlint");
        bool hinted = showHints;
        if (!applySettings(nested != settings.end() ? *nested : settings)) return;
        for (auto& entry : documents) entry.second.unpublished = true;
        if (showHints != hinted && refreshesHints)
            send({{"jsonrpc", "2.0"}, {"id", ++requests}, {"method", "workspace/inlayHint/refresh"}});
    }

    Document& document(const json& params) {
        const std::string& uri = string(object(params, "textDocument"), "uri");
        auto found = documents.find(uri);
        if (found == documents.end()) badParams("the document " + uri + " is not open");
        return found->second;
    }

    void open(json& params) {
        json& item = const_cast<json&>(object(params, "textDocument"));
        const std::string& uri = string(item, "uri");
        string(item, "text");
        Document& document = documents[uri];
        document = Document{};
        document.assign(std::move(item["text"].get_ref<std::string&>()));
        document.unpublished = true;
    }

    // Every change is checked before any is applied, so that a bad one
    // leaves the document as it was rather than half changed. A range is
    // checked on its numbers alone: an offset grows with its line, then with
    // its character, whatever the text.
    void change(json& params) {
        Document& document = this->document(params);
        json& changes = const_cast<json&>(member(params, "contentChanges", json::value_t::array));
        for (const json& change : changes) {
            string(change, "text");
            if (change.find("range") == change.end()) continue;
            const json& range = object(change, "range");
            if (place(range, "end") < place(range, "start")) badParams("a range that ends before it starts");
        }
        for (json& change : changes) {
            std::string& text = change["text"].get_ref<std::string&>();
            auto range = change.find("range");
            if (range == change.end()) {
                document.assign(std::move(text));
                continue;
            }
            if (!document.untaken.empty()) continue;  // of a text not known
            auto [fromLine, fromUnits] = place(*range, "start");
            auto [toLine, toUnits] = place(*range, "end");
            document.replace(document.offset(fromLine, fromUnits, encoding), document.offset(toLine, toUnits, encoding),
                             text);
        }
        document.unpublished = true;
    }

    void close(const json& params) {
        const std::string& uri = string(object(params, "textDocument"), "uri");
        document(params);
        documents.erase(uri);
        send({{"jsonrpc", "2.0"},
              {"method", "textDocument/publishDiagnostics"},
              {"params", {{"uri", uri}, {"diagnostics", json::array()}}}});
    }

    // The line and the character of a range's start or end.
    static std::pair<std::uint64_t, std::uint64_t> place(const json& range, const char* which) {
        const json& position = object(range, which);
        return {unsignedNumber(position, "line"), unsignedNumber(position, "character")};
    }

    json position(const Document& document, const Position& p) const {
        auto [line, lineStart] = document.line(p);
        return {{"line", line}, {"character", document.column(lineStart, p.offset, encoding)}};
    }

    // The offset after the token or byte at an offset, on its line.
    static std::uint64_t tokenEnd(const Document& document, std::uint64_t at) {
        const std::string& text = document.text;
        if (at >= text.size()) return at;
        auto c = static_cast<unsigned char>(text[document.index(at)]);
        if (companion::isWhite(c)) return at + 1;
        if (at >= document.tokenFrom && at < document.tokenTo) return document.tokenTo;
        document.tokenFrom = at;
        // Words of 8 bytes none of which is 32 or below hold no white space,
        // looked at 4 at once: a token may run on for millions of bytes.
        const unsigned char* bytes = document.bytes();
        auto low = [bytes](std::uint64_t from) {
            constexpr std::uint64_t ones = 0x0101010101010101;
            std::uint64_t any = 0;
            for (int i = 0; i < 4; ++i) {
                std::uint64_t word = companion::load8(bytes + from + 8 * i);
                any |= (word - 0x21 * ones) & ~word & 0x80 * ones;
            }
            return any != 0;
        };
        while (text.size() - at >= 32 && !low(at)) at += 32;
        while (at < text.size() && !companion::isWhite(bytes[at])) ++at;
        return document.tokenTo = at;
    }

    json range(const Document& document, const Position& p) const {
        document.lineOf(p);
        const std::string& text = document.text;
        std::uint64_t end = tokenEnd(document, p.offset);
        // A CRLF is one line end: a range that ends inside it ends after it.
        if (end > p.offset && end < text.size() && text[document.index(end - 1)] == '\r' &&
            text[document.index(end)] == '\n')
            ++end;
        Position last = p;
        if (end > p.offset && text[document.index(end - 1)] == '\n') {
            last = {end, p.line + 1, 1};
        } else {
            last = {end, p.line, p.column + (end - p.offset)};
        }
        return {{"start", position(document, p)}, {"end", position(document, last)}};
    }

    // The checker's options: the command line's, and the warnings the
    // settings turn off.
    checker::Options options() const {
        checker::Options options = base;
        options.disabled |= disabled;
        return options;
    }

    Collector checked(Document& document) {
        Collector collector;
        checker::Options options = this->options();
        int error = 0;
        checker::check(checker::Source{-1, document.bytes(), document.text.size()}, options, collector, error);
        collector.sort();
        document.checkpoints = std::move(collector.resumes);
        document.stop = collector.stop;
        return collector;
    }

    json diagnostic(const Document& document, const Found& f) const {
        bool error = checker::codes[f.code].severity == checker::Severity::error;
        return {{"range", range(document, f.position)},
                {"severity", error || warningsAreErrors || (base.failing & checker::bit(f.code)) ? 1 : 2},
                {"code", checker::codes[f.code].name},
                {"source", "cmdlint"},
                {"message", f.message}};
    }

    // Each document changed since its last publish, checked and published.
    void publishChanged() {
        for (auto& [uri, document] : documents) {
            if (!document.unpublished) continue;
            document.unpublished = false;
            publish(uri, document);
        }
    }

    void publish(const std::string& uri, Document& document) {
        json list = json::array();
        if (!document.untaken.empty()) {
            // At the start, as the text is not known.
            list.push_back({{"range", range(document, Position{0, 1, 1})},
                            {"severity", 1},
                            {"source", "cmdlint"},
                            {"message", "this document is not checked: the text that the editor sent cannot be "
                                        "taken, as " +
                                            document.untaken +
                                            "; it is checked again once the editor sends its whole text, and cmdlint "
                                            "on the file checks its bytes"}});
        } else {
            Collector collector = checked(document);
            std::size_t shown = collector.count > mostDiagnostics ? mostDiagnostics - 1 : collector.found.size();
            for (std::size_t i = 0; i < shown; ++i) list.push_back(diagnostic(document, collector.found[i]));
            if (shown < collector.count) {
                const Found& next = collector.found[shown];
                list.push_back({{"range", range(document, next.position)},
                                {"severity", 3},
                                {"source", "cmdlint"},
                                {"message", std::to_string(collector.count - shown) +
                                                " more diagnostics from here on are not shown: at most " +
                                                std::to_string(mostDiagnostics) +
                                                " are, and cmdlint --format=json lists them all"}});
            }
        }
        send({{"jsonrpc", "2.0"},
              {"method", "textDocument/publishDiagnostics"},
              {"params", {{"uri", uri}, {"diagnostics", std::move(list)}}}});
    }

    json hover(const json& params) {
        Document& document = this->document(params);
        const json& where = object(params, "position");
        std::uint64_t at = document.offset(unsignedNumber(where, "line"), unsignedNumber(where, "character"), encoding);
        RecordFinder finder(at);
        int error = 0;
        // From the last checkpoint before the offset, which the last full check left.
        checker::check(checker::Source{-1, document.bytes(), document.text.size()}, checker::Options{}, finder, error,
                       document.checkpointBefore(at));
        if (!finder.hit) return nullptr;
        const checker::Record& r = finder.found;
        std::string text;
        if (r.past) {
            const Position& stop = *document.stop;
            std::string stopsAt = std::to_string(stop.line) + ":" + std::to_string(stop.column);
            text = strong("cmdpack stops earlier, at " + stopsAt) + ": no record of this command is written\n";
        } else {
            text = strong("Record " + std::to_string(r.index)) + ", " + printable(r.command) + ": at offset " +
                   std::to_string(r.offset) + " of cmdpack's output" +
                   (r.stops ? "" : ", " + std::to_string(r.size) + (r.size == 1 ? " byte long" : " bytes long")) + "\n\n";
            if (r.fields >= 1) text += "prefix " + printable(r.prefix);
            if (r.fields >= 2) text += ", number " + std::to_string(r.number);
            if (r.fields >= 3)
                text += ", month " + std::to_string(r.month) + ", day " + std::to_string(r.day) + ", year " +
                        std::to_string(r.year);
            if (r.hasText) text += ", text of " + std::to_string(r.length) + " bytes with its zero";
            if (r.fields >= 1) text += "\n\n";
            if (r.stops)
                text = strong("cmdpack stops at this command") + ": it writes " + std::to_string(r.written) +
                       (r.written == 1 ? " byte" : " bytes") + " of its record, then ends with status 1\n\n" + text;
            text += "x86 (little-endian):\n\n    " + groups(r, false) + "\n\nSPARC (big-endian):\n\n    " +
                    groups(r, true) + "\n";
        }
        return {{"contents", {{"kind", markdown ? "markdown" : "plaintext"}, {"value", text}}}};
    }

    // textDocument/inlayHint: the hints that stand in the range asked for
    // (hints.h), none where the settings turn them off.
    json inlayHint(const json& params) {
        Document& document = this->document(params);
        const json& range = object(params, "range");
        auto [fromLine, fromUnits] = place(range, "start");
        auto [toLine, toUnits] = place(range, "end");
        if (std::make_pair(toLine, toUnits) < std::make_pair(fromLine, fromUnits))
            badParams("a range that ends before it starts");
        json list = json::array();
        if (!showHints) return list;
        std::uint64_t from = document.offset(fromLine, fromUnits, encoding);
        std::uint64_t to = document.offset(toLine, toUnits, encoding);
        for (Hint& hint : lsp::inlayHints(document, from, to))
            list.push_back({{"position", position(document, hint.at)},
                            {"label", std::move(hint.label)},
                            {"tooltip", std::move(hint.tooltip)},
                            {"paddingLeft", true}});
        return list;
    }

    // Words of a hover in the form the client reads, Markdown or plain text,
    // with a byte in double quotes, as the diagnostics' messages have it. No
    // code span: Neovim 0.7 shows its backticks. In Markdown each ASCII
    // punctuation byte of a quoted byte is escaped, which every renderer
    // hides, so that "*", "`", "_" or "\x5C" is shown as it is.
    std::string strong(const std::string& words) const { return markdown ? "**" + words + "**" : words; }
    std::string printable(unsigned char c) const {
        std::string text;
        checker::quote(text, &c, 1);
        if (!markdown) return "\"" + text + "\"";
        std::string escaped = "\"";
        for (char b : text) {
            // quote() leaves ASCII from 0x20 to 0x7E alone, and a byte alone is no blank.
            bool alphanumeric = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
            if (!alphanumeric) escaped += '\\';
            escaped += b;
        }
        return escaped + "\"";
    }

    // The kind of the action that applies every certain fix at once.
    static constexpr const char* fixAllKind = "source.fixAll.cmdlint";

    json codeActions(const json& params) {
        const std::string& uri = string(object(params, "textDocument"), "uri");
        Document& document = this->document(params);
        const json& context = object(params, "context");
        const json& wanted = member(context, "diagnostics", json::value_t::array);
        // The kinds asked for (context.only): a kind is asked for with the
        // kinds it falls under ("source" asks for "source.fixAll.cmdlint").
        // The fixes of all the document are given only where asked for by
        // kind, as clients do on save; the quick fixes where no kind is.
        auto only = context.find("only");
        bool kinds = only != context.end() && only->is_array();
        auto asks = [&](const std::string& kind) {
            if (!kinds) return kind == "quickfix";
            for (const json& k : *only)
                if (k.is_string() && (kind == k.get_ref<const std::string&>() ||
                                      kind.compare(0, k.get_ref<const std::string&>().size() + 1,
                                                   k.get_ref<const std::string&>() + ".") == 0))
                    return true;
            return false;
        };
        json actions = json::array();
        if (asks(fixAllKind)) {
            json edits = fixAll(document);
            if (!edits.empty())
                actions.push_back({{"title", "Apply the certain fixes of cmdlint"},
                                   {"kind", fixAllKind},
                                   {"edit", {{"changes", {{uri, std::move(edits)}}}}}});
        }
        if (wanted.empty() || !asks("quickfix")) return actions;
        // The checker's diagnostics at the places of those asked about, the
        // first of each code at each: no more are kept.
        using Place = std::tuple<std::uint64_t, std::uint64_t, std::string>;  // line, character, code
        std::vector<Place> asked;
        for (const json& diagnostic : wanted) {
            if (!diagnostic.is_object()) continue;
            auto code = diagnostic.find("code");
            auto range = diagnostic.find("range");
            if (code == diagnostic.end() || !code->is_string() || range == diagnostic.end()) continue;
            auto [line, character] = place(*range, "start");
            asked.emplace_back(line, character, code->get<std::string>());
        }
        class AtPlaces : public checker::Sink {
        public:
            AtPlaces(const Server& s, const Document& d, const std::vector<Place>& asked) : server(s), document(d) {
                records = true;
                for (const Place& p : asked) {
                    places.emplace(p, std::nullopt);
                    lines.insert(std::get<0>(p));
                }
            }
            // The first command's letter, which every check hands out.
            bool record(const checker::Record& r) override {
                if (!firstSeen) firstCommand = r.letter.offset;
                firstSeen = true;
                return true;
            }
            void diagnostic(const checker::Diagnostic& d) override {
                if (lines.count(document.line(d.position).first) == 0) return;
                const json at = server.position(document, d.position);
                auto found = places.find(Place{at["line"].get<std::uint64_t>(), at["character"].get<std::uint64_t>(),
                                               checker::codes[d.code].name});
                if (found != places.end() && !found->second)
                    found->second = Found{d.code, d.position, d.message(), d.command, d.inCommand, 0};
            }
            const Server& server;
            const Document& document;
            std::map<Place, std::optional<Found>> places;
            std::set<std::uint64_t> lines;
            bool firstSeen = false;
            std::uint64_t firstCommand = 0;
        } atPlaces(*this, document, asked);
        checker::Options options = this->options();
        int error = 0;
        checker::check(checker::Source{-1, document.bytes(), document.text.size()}, options, atPlaces, error);
        for (const Place& p : asked) {
            const std::optional<Found>& f = atPlaces.places.at(p);
            if (!f) continue;
            for (auto& [title, edit, preferred] : fixes(document, *f, f->command.offset == atPlaces.firstCommand)) {
                json action = {{"title", title},
                               {"kind", "quickfix"},
                               {"diagnostics", json::array({diagnostic(document, *f)})},
                               {"edit", {{"changes", {{uri, json::array({edit})}}}}}};
                if (preferred) action["isPreferred"] = true;
                actions.push_back(std::move(action));
            }
        }
        return actions;
    }

    // The edits of every certain fix of the document, as cmdlint --fix
    // applies them: none that two diagnostics want differently.
    json fixAll(const Document& document) const {
        class Certain : public checker::Sink {
        public:
            explicit Certain(const Document& d) : document(d) {}
            void diagnostic(const checker::Diagnostic& d) override {
                checker::Fix fix;
                if (checker::certainFix(d.code, d.position, d.command.offset, reader(document), document.text.size(), fix) &&
                    holds(document, fix))
                    list.push_back(fix);
            }
            const Document& document;
            std::vector<checker::Fix> list;
        } certain(document);
        checker::Options options = this->options();
        int error = 0;
        checker::check(checker::Source{-1, document.bytes(), document.text.size()}, options, certain, error);
        json edits = json::array();
        checker::Confirmation confirmation(options, reader(document), document.text.size(),
                                           [&](const checker::Fix& fix) { edits.push_back(edit(document, fix)); });
        for (checker::Fix& fix : checker::agreed(certain.list)) confirmation.add(std::move(fix));
        confirmation.end();
        return edits;
    }

    // textDocument/formatting: cmdfmt's layout, as one edit of the whole
    // document, or none where it is in the layout already. A document where
    // cmdpack stops is not formatted: the request fails with cmdlint's error.
    json formatting(const json& params) {
        const std::string& uri = string(object(params, "textDocument"), "uri");
        const Document& document = this->document(params);
        const std::string& text = document.text;
        // The layout reads and writes files; these live in memory.
        struct Descriptor {
            int fd = memfd_create("cmdlint", MFD_CLOEXEC);
            ~Descriptor() {
                if (fd >= 0) ::close(fd);
            }
        } original, formatted;
        auto failed = [](const std::string& why) { return Error{requestFailed, "the document cannot be formatted: " + why}; };
        if (original.fd < 0 || formatted.fd < 0) throw failed(std::strerror(errno));
        for (std::size_t written = 0; written < text.size();) {
            ssize_t n = write(original.fd, text.data() + written, text.size() - written);
            if (n < 0 && errno != EINTR) throw failed(std::strerror(errno));
            if (n > 0) written += static_cast<std::size_t>(n);
        }
        layout::Result result;
        try {
            result = layout::lay(original.fd, formatted.fd, true, uri.c_str(), false);
        } catch (layout::Failure& failure) {
            throw failed(failure.reason);
        }
        if (result.stops)
            throw Error{requestFailed, "cmdpack stops on it, so it is not formatted: " +
                                           result.error.substr(0, result.error.find('\n'))};
        if (!result.differs) return json::array();
        std::string laid(static_cast<std::size_t>(lseek(formatted.fd, 0, SEEK_END)), '\0');
        for (std::size_t got = 0; got < laid.size();) {
            ssize_t n = pread(formatted.fd, &laid[got], laid.size() - got, static_cast<off_t>(got));
            if (n <= 0 && errno != EINTR) throw failed(n < 0 ? std::strerror(errno) : "it was cut short");
            if (n > 0) got += static_cast<std::size_t>(n);
        }
        if (!isUtf8(laid)) {
            keepCharacters(text, laid);
            if (!isUtf8(laid))
                throw failed("its layout is not UTF-8, which the protocol cannot carry");
            if (laid == text) return json::array();
        }
        // The whole document: up to its end, on its last line.
        std::uint64_t lines = 1, lastLine = 0;
        for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos;) {
            ++lines;
            lastLine = ++at;
        }
        Position end{text.size(), lines, text.size() - lastLine + 1};
        return json::array({{{"range", {{"start", {{"line", 0}, {"character", 0}}}, {"end", position(document, end)}}},
                             {"newText", std::move(laid)}}});
    }

    static bool isUtf8(const std::string& bytes) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        for (std::size_t i = 0, length; i < bytes.size(); i += length) {
            std::uint32_t point;
            length = p[i] < 0x80 ? 1 : checker::utf8(p + i, bytes.size() - i, point);
            if (length == 0) return false;
        }
        return true;
    }

    // The layout, laid, of a document's text where the text's UTF-8 holds
    // it: the layout puts a blank between a command letter and its prefix,
    // and they may be the two bytes of one character ("\xC3\xA9 5", where
    // the document has "\u00e9 5"), which no text an editor holds can carry.
    // Such a character is left whole, as it stands in the document, and the
    // rest laid out: the layout changes white space alone, so that the bytes
    // that are not white space are the same in both and in the same order,
    // and a run of white space kept or laid out is read alike wherever it
    // stands. The document is UTF-8, so that a blank of the layout splits a
    // character where it stands before a continuation byte with none there
    // in the text. Formatting the result lays out the same again.
    static void keepCharacters(const std::string& text, std::string& laid) {
        auto white = [](char c) { return companion::isWhite(static_cast<unsigned char>(c)); };
        std::size_t i = 0, read = 0, write = 0;
        for (;;) {
            std::size_t blanks = i, from = read;
            while (i < text.size() && white(text[i])) ++i;
            while (read < laid.size() && white(laid[read])) ++read;
            bool splits = i == blanks && read > from && i < text.size() && (text[i] & 0xc0) == 0x80;
            if (!splits) {
                std::memmove(&laid[write], laid.data() + from, read - from);
                write += read - from;
            }
            if (i == text.size() || read == laid.size()) break;
            if (text[i] != laid[read]) checker::broken("the layout changed a byte that is not white space");
            laid[write++] = laid[read++];
            ++i;
        }
        if (i != text.size() || read != laid.size()) checker::broken("the layout changed a byte that is not white space");
        laid.resize(write);
    }

    json edit(const Document& document, std::uint64_t from, std::uint64_t to, Position at, const std::string& with) const {
        Position end{to, at.line, at.column + (to - from)};
        return {{"range", {{"start", position(document, at)}, {"end", position(document, end)}}}, {"newText", with}};
    }
    // Whether a fix's edit, applied to the document's text, gives the bytes
    // that the fix writes: it begins and ends between characters, and what
    // it writes is UTF-8. A position inside a character stands at its start,
    // and a byte of none cannot be sent.
    static bool holds(const Document& document, const checker::Fix& fix) {
        auto between = [&document](std::uint64_t at) {
            return at >= document.text.size() || (document.text[document.index(at)] & 0xc0) != 0x80;
        };
        return between(fix.from) && between(fix.to) && isUtf8(fix.with);
    }
    // A certain fix's edit.
    json edit(const Document& document, const checker::Fix& fix) const {
        return edit(document, fix.from, fix.to, fix.at, fix.with);
    }
    // The bytes of a document, as the checker's certain fixes read them.
    static checker::ReadAt reader(const Document& document) {
        return [&document](std::uint64_t offset, unsigned char* to, std::size_t size) -> std::size_t {
            const std::string& text = document.text;
            if (offset >= text.size()) return 0;
            auto count = static_cast<std::size_t>(std::min<std::uint64_t>(size, text.size() - offset));
            std::memcpy(to, text.data() + offset, count);
            return count;
        };
    }

    // An edit that certainly makes a diagnostic go, with its title;
    // preferred: it writes what was most likely meant.
    struct Fix {
        std::string title;
        json edit;
        bool preferred = false;
    };

    // The fixes of a diagnostic; first: its command is the file's first.
    std::vector<Fix> fixes(const Document& document, const Found& f, bool first) const {
        std::vector<Fix> list;
        const std::string& text = document.text;
        // Before the first command (the line ends of a file of blank lines),
        // a diagnostic has no command.
        if (f.inCommand) document.lineOf(f.command);
        document.lineOf(f.position);
        std::string name = checker::codes[f.code].name;
        bool warning = checker::codes[f.code].severity == checker::Severity::warning;
        // A directive on a line of its own above the command's line: only
        // where the command begins its line, so that it is the next command;
        // above the first command, it covers the whole file.
        if (warning && f.inCommand) {
            std::uint64_t lineStart = document.line(f.command).second;
            bool begins = true;
            for (std::uint64_t i = lineStart; i < f.command.offset; ++i)
                begins = begins && companion::isWhite(static_cast<unsigned char>(text[document.index(i)]));
            if (begins) {
                std::size_t from = document.index(lineStart);
                std::string indent = text.substr(from, document.index(f.command.offset) - from);
                Position start{lineStart, f.command.line, f.command.column - (f.command.offset - lineStart)};
                // Its line ends as the command's does, so that it mixes no
                // LF into CRLF lines.
                std::size_t newline = text.find('\n', document.index(f.command.offset));
                const char* end = newline != std::string::npos && newline > 0 && text[newline - 1] == '\r' ? "\r\n" : "\n";
                list.push_back({"Turn off " + name + (first ? " for the whole file" : " for this command"),
                                edit(document, lineStart, lineStart, start, indent + "# cmdlint: disable=" + name + end)});
            }
        }
        // The certain fix, which cmdlint --fix applies too.
        checker::Fix fix;
        bool certain = false;
        if (checker::certainFix(f.code, f.position, f.command.offset, reader(document), text.size(), fix) &&
            holds(document, fix)) {
            checker::Confirmation confirmation(options(), reader(document), text.size(),
                                               [&certain](const checker::Fix&) { certain = true; });
            confirmation.add(fix);
            confirmation.end();
        }
        if (certain) list.push_back({fix.title, edit(document, fix), true});
        return list;
    }

    checker::Options base;
    const char* serverVersion;
    Encoding encoding = Encoding::utf16;
    bool markdown = false;  // hovers in Markdown, else in plain text
    bool showHints = true;  // turned off by the settings
    bool refreshesHints = false;  // the client asks for the hints again when told to
    std::uint64_t requests = 0;  // sent to the client
    Codes disabled = 0;
    bool warningsAreErrors = false;
    bool initialized = false, shutDown = false, exited = false;
    std::map<std::string, Document> documents;
};

}  // namespace

int serve(const checker::Options& defaults, const char* version) {
    // A document's bytes, and the string its JSON is read into, are each
    // mapped on their own and given back to the system when freed, so that
    // the peak of an edit is what it holds at once and no more. (Past a
    // freed block's size, glibc would otherwise take them from its heap,
    // which keeps what is freed.)
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    return Server(defaults, version).run();
}

}  // namespace lsp
