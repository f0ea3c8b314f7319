// cmdlint --lsp: hovers, the record of the command under the cursor as cmdpack
// writes it, in each byte order, or where cmdpack stops before it.

#include "lsp_server.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace lsp {

namespace {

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

}  // namespace

json Server::hover(const json& params) {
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

std::string Server::printable(unsigned char c) const {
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

}  // namespace lsp
