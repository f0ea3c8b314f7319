// The text form of a diagnostic, cmdlint's default and cmdfmt's: the gnu line,
// in colour or not, and the line of the script with a caret under the byte at
// fault. What this promises: the line is shown as the window holds it, cut
// where it runs on, each byte outside 0x20-0x7E as \xHH, but in a UTF-8
// locale where it asks for characters: the script's characters are then
// shown as they are, and the caret stands under the character at fault,
// counted in the cells a terminal gives it.

#include "checker.h"

#include <langinfo.h>

#include <clocale>
#include <cstring>
#include <cwchar>
#include <string>

namespace checker {

namespace {

// Whether the bytes of a window, from and to, are UTF-8; a character cut by
// an end where the window is cut is left out, with the "..." shown there.
bool isUtf8(const Window& window, std::size_t& from, std::size_t& to) {
    from = 0;
    to = window.size;
    if (window.cutBefore)
        while (from < 3 && from < window.caret && (window.bytes[from] & 0xc0) == 0x80) ++from;
    for (std::size_t i = from; i < to;) {
        std::uint32_t point;
        std::size_t length = utf8(window.bytes + i, to - i, point);
        if (length == 0) {
            // The start of a character that the cut leaves incomplete.
            bool cut = window.cutAfter && to - i < 4 && window.bytes[i] >= 0xc2 && i >= window.caret;
            for (std::size_t k = i + 1; cut && k < to; ++k) cut = (window.bytes[k] & 0xc0) == 0x80;
            if (!cut) return false;
            to = i;
            break;
        }
        i += length;
    }
    return true;
}

// The cells that a character takes on the terminal, or -1 for one shown as
// \xHH: one that the terminal cannot show (wcwidth says so of a control
// character, C1 included, which some terminals obey), a mark that reorders
// the text around it, or one that shows nothing and is on no character, as
// a combining mark is: those of no width (the zero-width space and joiners,
// the word joiner and its kin, the byte order mark) and those that take
// cells and show nothing (the soft hyphen, the Hangul fillers, the blank
// Braille pattern). Shown as they are, the line would look as if they were
// not there, the caret under the character before them.
int cellsOf(std::uint32_t point) {
    bool reorders = point == 0x61c || point == 0x200e || point == 0x200f || (point >= 0x202a && point <= 0x202e) ||
                    (point >= 0x2066 && point <= 0x2069);
    bool invisible = point == 0xad || point == 0x115f || point == 0x3164 || point == 0xffa0 || point == 0x2800 ||
                     point == 0x180e || (point >= 0x200b && point <= 0x200d) || (point >= 0x2060 && point <= 0x2064) ||
                     point == 0xfeff;
    return reorders || invisible ? -1 : wcwidth(static_cast<wchar_t>(point));
}

// Whether the user's character set is UTF-8. The locale is loaded at the
// first question only, for a diagnostic that shows a byte outside ASCII:
// most runs show none, and its files and tables would be most of the
// program's memory. Only the character set counts: the rest is the
// program's own, in ASCII.
bool utf8Locale() {
    static const bool utf8 = std::setlocale(LC_CTYPE, "") && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    return utf8;
}

// The text form's line and the blanks before its caret, under the character
// at fault: where characters may show, the line is UTF-8 and so is the
// locale, its characters as they are, each taking its cells on the terminal
// (two for a wide one, none for a combining mark); else every byte outside
// 0x20-0x7E, and the backslash, as \xHH. Control characters are always shown as \xHH, and tabs
// kept in both lines, so that the terminal expands them alike.
void shown(std::string& source, const Window& window, bool characters) {
    std::string caret;
    if (window.cutBefore) {
        source += "...";
        caret += "   ";
    }
    std::size_t from = 0, size = window.size, previous = 0;  // the cells of the last character but a mark
    bool ascii = std::all_of(window.bytes, window.bytes + size, [](unsigned char c) { return c < 0x80; });
    characters = characters && !ascii && utf8Locale() && isUtf8(window, from, size);
    if (!window.cutAfter && size > window.caret && window.bytes[size - 1] == '\r') --size;
    for (std::size_t i = from; i < size;) {
        // A run of visible ASCII bytes, shown as they are, a cell each.
        std::size_t run = i;
        while (run < size && window.bytes[run] >= 0x20 && window.bytes[run] < 0x7f && window.bytes[run] != '\\') ++run;
        if (run > i) {
            source.append(reinterpret_cast<const char*>(window.bytes + i), run - i);
            std::size_t under = std::min(run, std::max(i, window.caret));
            caret.append(under - i, ' ');
            if (under > i) previous = 1;
            i = run;
            continue;
        }
        const unsigned char* c = window.bytes + i;
        std::uint32_t point = *c;
        std::size_t length = characters && *c >= 0x80 ? utf8(c, size - i, point) : 1;
        int cells = length > 1 ? cellsOf(point) : -1;
        std::size_t before = source.size();
        if (*c == '\t') {
            source += '\t';
        } else if (cells >= 0) {
            source.append(reinterpret_cast<const char*>(c), length);
        } else {
            quote(source, c, length);
            cells = static_cast<int>(source.size() - before);
        }
        // A caret inside a character stands under it, and one at a
        // combining mark under the character that the mark is on.
        if (i + length <= window.caret) {
            caret.append(*c == '\t' ? 1 : static_cast<std::size_t>(cells), *c == '\t' ? '\t' : ' ');
            if (cells > 0 || *c == '\t') previous = *c == '\t' ? 0 : static_cast<std::size_t>(cells);
        } else if (i <= window.caret && cells == 0) {
            caret.resize(caret.size() - previous);
        }
        i += length;
    }
    if (window.cutAfter) source += "...";
    source += '\n';
    source += caret;
}

// A message's text with the characters that it gives with their code points
// as they are, but those that would not show what they are between quotes:
// the ones that take no cells or that the line shows as \xHH (control
// characters, marks that combine or reorder, those that show nothing), and
// the look-alikes, which their names say better.
std::string withCharacters(const Words& words) {
    std::string text;
    std::size_t from = 0;
    for (const Words::Character& c : words.characters) {
        std::uint32_t point = 0;  // a character's bytes, which are UTF-8
        utf8(c.bytes, c.length, point);
        text.append(words.text, from, c.at - from);
        if (cellsOf(point) > 0 && !lookAlike(point))
            text.append(reinterpret_cast<const char*>(c.bytes), c.length);
        else
            text.append(words.text, c.at, c.size);
        from = c.at + c.size;
    }
    return text.append(words.text, from);
}

}  // namespace

// The text form of a diagnostic: FILE:LINE:COLUMN: SEVERITY: MESSAGE [CODE],
// and, where it carries its window, the line with a caret under the character
// at fault. A warning that fails the run (made) is an error, "[-Werror=CODE]"
// at its end.
void textForm(std::string& line, const char* name, const Diagnostic& d, bool color, bool made, bool characters) {
    bool error = codes[d.code].severity == Severity::error || made;
    auto paint = [&line, color](const char* sgr) {
        if (!color) return;
        line += "\033[";
        line += sgr;
        line += 'm';
    };
    auto number = [&line](std::uint64_t value) {
        char digits[20];
        std::size_t count = sizeof digits;
        do digits[--count] = static_cast<char>('0' + value % 10);
        while ((value /= 10) != 0);
        line.append(digits + count, sizeof digits - count);
    };
    paint("1");
    line += name;
    line += ':';
    number(d.position.line);
    line += ':';
    number(d.position.column);
    line += ':';
    paint("0");
    line += ' ';
    paint(error ? "1;31" : "1;35");
    line += error ? "error:" : "warning:";
    paint("0");
    line += ' ';
    Words words = d.message.words();
    line += characters && !words.characters.empty() && utf8Locale() ? withCharacters(words) : words.text;
    line += made ? " [-Werror=" : " [";
    line += codes[d.code].name;
    line += "]\n";
    if (!d.window) return;
    shown(line, *d.window, characters);
    paint("1;32");
    line += '^';
    paint("0");
    line += '\n';
}

std::string textForm(const char* name, const Diagnostic& d, bool color, bool made, bool characters) {
    std::string line;
    textForm(line, name, d, color, made, characters);
    return line;
}

}  // namespace checker
