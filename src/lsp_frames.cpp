// cmdlint --lsp: the reading of a message's body, streamed into the JSON
// parser, and the writing of a message.

#include "lsp_frames.h"

#include <cctype>
#include <charconv>
#include <iterator>
#include <utility>
#include <vector>

namespace lsp {
namespace {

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

}  // namespace

Message read(Input& input) {
    Builder builder;
    Message message;
    {
        Body body(input, builder.long_);
        message.parsed = json::sax_parse(Body::Bytes(body), Body::Bytes(), &builder);
        message.notUtf8 = body.notUtf8;
    }
    message.root = std::move(builder.root);
    message.tooDeep = builder.tooDeep;
    return message;
}

void send(const json& message, const std::vector<std::uint32_t>& numbers) {
    std::string body = message.dump(-1, ' ', false, json::error_handler_t::replace);
    // The numbers go in before the array's "]", their length counted first.
    std::size_t at = body.size(), length = body.size();
    if (!numbers.empty()) {
        if (body.size() < 4 || body.compare(body.size() - 4, 4, "[]}}") != 0)
            checker::broken("numbers for a message that does not end in an empty array");
        at = body.size() - 3;
        length += numbers.size() - 1;
        for (std::uint32_t n : numbers)
            for (length += 1; n >= 10; n /= 10) ++length;
    }
    std::string frame = "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    frame.append(body, 0, at);
    constexpr std::size_t block = 1 << 16;
    char digits[16];
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0) frame += ',';
        frame.append(digits, std::to_chars(digits, digits + sizeof digits, numbers[i]).ptr);
        if (frame.size() >= block) {
            companion::writeOut(reinterpret_cast<const unsigned char*>(frame.data()), frame.size());
            frame.clear();
        }
    }
    frame.append(body, at);
    companion::writeOut(reinterpret_cast<const unsigned char*>(frame.data()), frame.size());
}

}  // namespace lsp
