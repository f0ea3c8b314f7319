// The lexical rules of a command script, as the companions read it: which
// bytes are white space, how long a text may be, and the digit words that
// read a number eight digits at a time. cmdpack, one file by design, keeps its
// own copy; tests/lexical_drift.cpp fails when the two differ.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace companion {

// White space in a script is exactly tab, newline, vertical tab, form feed,
// carriage return and space, whatever the locale.
constexpr bool isWhite(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr std::array<bool, 256> white = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = isWhite(static_cast<unsigned char>(c));
    return table;
}();

// The bytes a text holds at most; a longer line is cut there.
constexpr std::size_t longestText = 255;

// The 8 bytes at p as a word whose lowest byte is p[0], on any host.
inline std::uint64_t load8(const unsigned char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return word;
}

// The bytes of a word less '0' each, with the high bit set of each that was
// not a digit: a digit byte is then 0 to 9 and any other byte 10 or more,
// whose high bit is set by itself or by adding 118. A borrow or a carry only
// reaches the bytes after the first that is not a digit.
inline std::uint64_t nonDigits(std::uint64_t less0) {
    return (less0 | (less0 + 0x7676767676767676)) & 0x8080808080808080;
}

// The value of 8 digits, one a byte, the first in the lowest byte. Each step
// joins neighbours: 8 values of 1 digit into 4 of 2, 2 of 4, 1 of 8.
inline std::uint32_t eightDigits(std::uint64_t digits) {
    digits = (digits * (1 + (10 << 8))) >> 8;
    digits = ((digits & 0x00FF00FF00FF00FF) * (1 + (100 << 16))) >> 16;
    digits = ((digits & 0x0000FFFF0000FFFF) * (1 + (10000ULL << 32))) >> 32;
    return static_cast<std::uint32_t>(digits);
}

// The value of the first count (1 to 7) digits of a word: shifted up, they
// have zeros before them.
inline std::uint32_t leadingDigits(std::uint64_t digits, unsigned count) {
    return eightDigits(digits << (64 - 8 * count));
}

// '0' in each byte of a word, and the powers of ten below 10^8.
constexpr std::uint64_t zeros = 0x3030303030303030;
constexpr std::uint32_t power[8] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

}  // namespace companion
