// cmdlint --lsp: formatting, cmdfmt's layout as one edit of the whole document,
// the document's characters kept whole where the layout would split one.

#include "lsp_server.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "layout.h"

namespace lsp {

// textDocument/formatting: cmdfmt's layout, as one edit of the whole
// document, or none where it is in the layout already. A document where
// cmdpack stops is not formatted: the request fails with cmdlint's error.
json Server::formatting(const json& params) {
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

bool Server::isUtf8(const std::string& bytes) {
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
void Server::keepCharacters(const std::string& text, std::string& laid) {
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

}  // namespace lsp
