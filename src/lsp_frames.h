// cmdlint --lsp: the frames of the protocol and the reading of their JSON.
// Each message is a block of headers, one of them its Content-Length, and a
// body of that many bytes, one JSON value. What this promises: a header
// block without a valid length, or a body longer than largestMessage, is
// skipped and the next message read; a body is read as a stream, never held
// whole beside what is parsed from it, and a document's text in it is held
// once; a value is never built deeper than deepestNesting; a byte that is
// no UTF-8 reads as U+FFFD and is said, so that the rest is read all the same.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <strings.h>
#include <vector>

#include "lsp.h"

namespace lsp {

using nlohmann::json;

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

// A message's body as read: its JSON as far as it was parsed.
struct Message {
    json root;
    bool parsed = false;   // the whole body is one JSON value
    bool notUtf8 = false;  // it holds bytes that are not UTF-8
    bool tooDeep = false;  // its values nest deeper than deepestNesting
};

// Reads the body of the message whose header input.next() read.
Message read(Input& input);

// Writes a message, framed, on standard output. Where numbers are given, the
// message ends in an empty array (the last member of its last member: a
// result {"data": []}), which is written holding them, as the frame goes out:
// the semantic tokens of a large document are millions of numbers, which as
// JSON values would take 16 bytes each, and the message a copy of them.
void send(const json& message, const std::vector<std::uint32_t>& numbers = {});

}  // namespace lsp
