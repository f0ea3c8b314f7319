// The words of cmdlint's messages: how bytes and characters are named
// (words.h says what it promises).

#include "words.h"

#include <cstring>

#include "companion.h"

namespace checker {

using companion::isWhite;

// Each byte outside 0x20-0x7E, and the backslash, as \xHH.
void quote(std::string& to, const unsigned char* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        unsigned char c = bytes[i];
        if (c >= 0x20 && c <= 0x7e && c != '\\') {
            to += static_cast<char>(c);
        } else {
            const char escaped[] = {'\\', 'x', "0123456789ABCDEF"[c >> 4], "0123456789ABCDEF"[c & 15]};
            to.append(escaped, sizeof escaped);
        }
    }
}

std::string quoted(const unsigned char* bytes, std::size_t size) {
    std::string text = "\"";
    quote(text, bytes, size);
    return text + "\"";
}

std::string quoted(unsigned char c) { return quoted(&c, 1); }

Words& operator+=(Words& words, const Words& more) {
    for (Words::Character c : more.characters) {
        c.at += words.text.size();
        words.characters.push_back(c);
    }
    words.text += more.text;
    return words;
}
Words operator+(Words words, const Words& more) { return words += more; }

std::size_t hexadecimal(const unsigned char* bytes, std::size_t size, std::uint32_t& value) {
    if (size < 2 || (bytes[0] | 0x20) != 'x') return 0;
    std::size_t end = 1;
    for (value = 0; end < size && end <= 8; ++end) {
        unsigned char c = bytes[end], small = c | 0x20;
        if (c >= '0' && c <= '9')
            value = value * 16 + (c - '0');
        else if (small >= 'a' && small <= 'f')
            value = value * 16 + (small - 'a' + 10);
        else
            break;
    }
    return end > 1 && (end == size || isWhite(bytes[end])) ? end : 0;
}

namespace {

constexpr LookAlike lookAlikes[] = {
    {0x00a0, 0x00a0, "a no-break space", true},    {0x2000, 0x200a, "a typographic space", true},
    {0x200b, 0x200b, "a zero-width space", true},  {0x2010, 0x2011, "a hyphen", false},
    {0x2012, 0x2012, "a figure dash", false},      {0x2013, 0x2013, "an en dash", false},
    {0x2014, 0x2014, "an em dash", false},         {0x202f, 0x202f, "a narrow no-break space", true},
    {0x205f, 0x205f, "a mathematical space", true}, {0x2212, 0x2212, "a minus sign", false},
    {0x3000, 0x3000, "an ideographic space", true}, {0xfeff, 0xfeff, "a byte order mark", true},
    {0xff0b, 0xff0b, "a fullwidth plus sign", false}, {0xff0d, 0xff0d, "a fullwidth hyphen-minus", false},
    {0xff10, 0xff19, "a fullwidth digit", false},
    {0xff29, 0xff29, "a fullwidth letter I", false}, {0xff2f, 0xff2f, "a fullwidth letter O", false},
    {0xff4c, 0xff4c, "a fullwidth letter l", false}, {0xff4f, 0xff4f, "a fullwidth letter o", false},
};

}  // namespace

// The digit that a letter at bytes most often stands for, "O" and "o" for 0,
// "l" and "I" for 1, their fullwidth forms too, with its length; 0 for none.
char digitOf(const unsigned char* bytes, std::size_t size, std::size_t& length) {
    length = 1;
    if (bytes[0] == 'O' || bytes[0] == 'o') return '0';
    if (bytes[0] == 'l' || bytes[0] == 'I') return '1';
    // U+FF29, U+FF2F, U+FF4C and U+FF4F: EF BC A9, EF BC AF, EF BD 8C, EF BD 8F.
    length = 3;
    if (size < 3 || bytes[0] != 0xef) return 0;
    if (bytes[1] == 0xbc && (bytes[2] == 0xaf || bytes[2] == 0xa9)) return bytes[2] == 0xaf ? '0' : '1';
    if (bytes[1] == 0xbd && (bytes[2] == 0x8f || bytes[2] == 0x8c)) return bytes[2] == 0x8f ? '0' : '1';
    return 0;
}

// A word of digits and of letters that stand for digits, which white space or
// the end of the bytes ends, and that begins with such a letter at bytes: its
// length, with the word written in digits, given after digits, what comes
// before it (which may be none, if the word holds a digit); 0 for none.
std::size_t digitsMeant(const unsigned char* bytes, std::size_t size, std::string& digits) {
    std::size_t i = 0, letter;
    bool digit = !digits.empty();
    if (!digitOf(bytes, size, letter)) return 0;
    while (i < size && !isWhite(bytes[i])) {
        std::size_t length = 1;
        char meant = bytes[i] >= '0' && bytes[i] <= '9' ? static_cast<char>(bytes[i]) : digitOf(bytes + i, size - i, length);
        if (!meant || length > size - i) return 0;
        digit = digit || meant == bytes[i];
        digits += meant;
        i += length;
    }
    return digit && digits.size() <= 20 ? i : 0;
}

// Whether blanks alone follow on the line of the bytes, and then a comment
// or the line's end; ended: the bytes run to it or to the input's end.
bool restBlank(const unsigned char* bytes, std::size_t size, bool ended) {
    std::size_t i = 0;
    while (i < size && bytes[i] != '\n' && isWhite(bytes[i])) ++i;
    return i < size ? bytes[i] == '\n' || bytes[i] == '#' : ended;
}

const LookAlike* lookAlike(std::uint32_t point) {
    for (const LookAlike& l : lookAlikes)
        if (point >= l.first && point <= l.last) return &l;
    return nullptr;
}

namespace {

// What a person calls a byte that is not a visible ASCII character, or null.
const char* byteName(unsigned char c) {
    constexpr const char* whiteNames[] = {"a tab", "a newline", "a vertical tab", "a form feed", "a carriage return"};
    if (c == 0) return "a zero byte";
    if (c >= '\t' && c <= '\r') return whiteNames[c - '\t'];
    if (c < 0x20 || c == 0x7f) return "a control character";
    return nullptr;
}

// The value's hexadecimal digits, at least 4, as a code point (U+) and a JSON
// escape write them; not printf's, whose code the program would load for a
// message or two.
void hexadecimalOf(std::string& to, std::uint32_t value, const char* digits) {
    char written[8];  // 32 bits, 4 at a time
    std::size_t count = 0;
    do written[count++] = digits[value & 15];
    while ((value >>= 4) != 0 || count < 4);
    while (count > 0) to += written[--count];
}

}  // namespace

// The character that bytes begin, quoted, with a name for a byte that has one
// and for a UTF-8 character its code point; the character's place is kept in
// the words. inNumber: it stands where a number's sign or digit is read.
Words described(const unsigned char* bytes, std::size_t size, bool inNumber) {
    std::uint32_t point = 0;
    std::size_t length = bytes[0] >= 0x80 ? utf8(bytes, size, point) : 0;
    if (length == 0) {
        const char* name = byteName(bytes[0]);
        return quoted(bytes[0]) + (name ? std::string(" (") + name + ")" : "");
    }
    Words words = quoted(bytes, length);
    Words::Character character{1, words.text.size() - 2, {}, length};
    std::memcpy(character.bytes, bytes, length);
    words.characters.push_back(character);
    std::string text = " (U+";
    hexadecimalOf(text, point, "0123456789ABCDEF");
    const LookAlike* named = lookAlike(point);
    if (named) text += std::string(", ") + named->name;
    if (named && named->space)
        text += ", which is not white space to cmdpack";
    else if (inNumber)
        text += ", not ASCII: only \"0\"-\"9\" and \"+\"/\"-\" make a number";
    return words + text + ")";
}

// A run of white space by name: "a space and a tab", "3 spaces".
std::string blanksNamed(const unsigned char* bytes, std::size_t size) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < size;) {
        std::size_t same = i;
        while (same < size && bytes[same] == bytes[i]) ++same;
        std::string name = bytes[i] == ' ' ? "a space" : byteName(bytes[i]);
        if (same - i > 1) name = std::to_string(same - i) + name.substr(1) + "s";
        names.push_back(name);
        i = same;
    }
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return text;
}

// A JSON string of the bytes, ASCII throughout: a UTF-8 character other than a
// visible ASCII one as a \u escape (two for one past U+FFFF), and each byte
// that is not part of one as \ufffd, the replacement character.
void jsonString(std::string& to, const unsigned char* bytes, std::size_t size) {
    to += '"';
    auto escape = [&to](std::uint32_t unit) {
        to += "\\u";
        hexadecimalOf(to, unit, "0123456789abcdef");
    };
    for (std::size_t i = 0; i < size;) {
        // A run of visible ASCII bytes that need no escape, as they are.
        std::size_t run = i;
        while (run < size && bytes[run] >= 0x20 && bytes[run] < 0x7f && bytes[run] != '"' && bytes[run] != '\\') ++run;
        if (run > i) {
            to.append(reinterpret_cast<const char*>(bytes + i), run - i);
            i = run;
            continue;
        }
        std::uint32_t point;
        std::size_t length = utf8(bytes + i, size - i, point);
        if (length == 0) point = 0xfffd;
        i += length ? length : 1;
        if (point == '"' || point == '\\') {
            to += '\\';
            to += static_cast<char>(point);
        } else if (point >= 0x20 && point < 0x7f) {
            to += static_cast<char>(point);
        } else if (point > 0xffff) {
            escape(0xd800 + ((point - 0x10000) >> 10));
            escape(0xdc00 + ((point - 0x10000) & 0x3ff));
        } else {
            escape(point);
        }
    }
    to += '"';
}

}  // namespace checker
