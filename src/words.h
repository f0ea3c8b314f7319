// The words of cmdlint's messages: how a byte or a character of a script is
// named. What this promises: every byte outside 0x20-0x7E, and the backslash,
// is written as \xHH (quote), so that a message is ASCII whatever the script
// holds, and a form shows a UTF-8 character as it is only where the message
// says where it stands (Words); a JSON string is ASCII throughout
// (jsonString); a UTF-8 character is one only in its shortest form, never a
// surrogate or past U+10FFFF (utf8). The text form (text_form.cpp) and the
// command line's gnu and JSON forms write these words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace checker {

// A message as built: its text, where each byte outside 0x20-0x7E is \xHH,
// and where in it stands each UTF-8 character of the script that it gives
// with its code point, so that a form may show that character as it is.
struct Words {
    Words(std::string words = {}) : text(std::move(words)) {}
    Words(const char* words) : text(words) {}
    struct Character {
        std::size_t at, size;  // its \xHH in text
        unsigned char bytes[4];
        std::size_t length;
    };
    std::string text;
    std::vector<Character> characters;
};
// Messages are joined as strings are, the places of their characters kept.
Words& operator+=(Words& words, const Words& more);
Words operator+(Words words, const Words& more);

// Each byte outside 0x20-0x7E, and the backslash, as \xHH.
void quote(std::string& to, const unsigned char* bytes, std::size_t size);
// The same in double quotes, of bytes or of one byte.
std::string quoted(const unsigned char* bytes, std::size_t size);
std::string quoted(unsigned char c);
// A JSON string of the bytes, ASCII throughout (see words.cpp).
void jsonString(std::string& to, const unsigned char* bytes, std::size_t size);
// The length of a hexadecimal number written after a "0", "x" or "X" and 1 to
// 8 digits, that white space or the end of the bytes follows, with its value;
// 0 where the bytes begin none.
std::size_t hexadecimal(const unsigned char* bytes, std::size_t size, std::uint32_t& value);

// The length of the UTF-8 character that bytes begin, with its code point, or
// 0 where they do not begin one (an overlong form, a surrogate and a value past
// U+10FFFF are none).
inline std::size_t utf8(const unsigned char* bytes, std::size_t size, std::uint32_t& point) {
    unsigned char c = bytes[0];
    std::size_t length = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    if (length == 0 || length > size) return 0;
    point = static_cast<std::uint32_t>(length == 1 ? c : c & (0x7f >> length));
    for (std::size_t i = 1; i < length; ++i) {
        if ((bytes[i] & 0xc0) != 0x80) return 0;
        point = point << 6 | (bytes[i] & 0x3f);
    }
    constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least[length] || (point >= 0xd800 && point <= 0xdfff) || point > 0x10ffff) return 0;
    return length;
}

// Names for the characters that are most often taken for white space, a sign
// or a digit, and are none to cmdpack.
struct LookAlike {
    std::uint32_t first, last;
    const char* name;
    bool space;
};
// The name of a code point that is most often taken for white space, a sign
// or a digit, or null.
const LookAlike* lookAlike(std::uint32_t point);

// The digit that a letter at bytes most often stands for, with its length; 0
// for none.
char digitOf(const unsigned char* bytes, std::size_t size, std::size_t& length);
// A word of digits and of letters that stand for digits (see words.cpp): its
// length, with the word written in digits; 0 for none.
std::size_t digitsMeant(const unsigned char* bytes, std::size_t size, std::string& digits);
// Whether blanks alone follow on the line of the bytes, and then a comment
// or the line's end; ended: the bytes run to it or to the input's end.
bool restBlank(const unsigned char* bytes, std::size_t size, bool ended);
// The character that bytes begin, quoted, with its name or code point.
Words described(const unsigned char* bytes, std::size_t size, bool inNumber);
// A run of white space by name: "a space and a tab", "3 spaces".
std::string blanksNamed(const unsigned char* bytes, std::size_t size);

}  // namespace checker
