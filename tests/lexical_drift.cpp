// cmdpack keeps its own copy of the script's lexical rules, in its one source
// file; the companions share theirs in src/script.h. This program reads bytes
// and words with both and fails where they differ: white space, the longest
// text, and the digit words (load8, nonDigits, eightDigits, leadingDigits, and
// cmdpack's shortDigits against leadingDigits).

#define main cmdpackMain
#include "../src/cmdpack.cpp"
#undef main
#include "../src/script.h"

#include <cstdio>

namespace {

int differences = 0;

void differ(const char* what, unsigned long long at) {
    if (++differences <= 10) std::printf("cmdpack and the companions differ: %s at %llu\n", what, at);
}

// A fixed sequence of words (xorshift), so that a failure repeats.
std::uint64_t state = 0x9E3779B97F4A7C15;
std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// A word of bytes most of which are digits, the others anything.
std::uint64_t digitsMostly() {
    std::uint64_t word = 0;
    for (int i = 0; i < 8; ++i) {
        std::uint64_t r = next();
        std::uint64_t byte = r % 4 != 0 ? '0' + (r >> 8) % 10 : (r >> 8) & 0xff;
        word |= byte << (8 * i);
    }
    return word;
}

}  // namespace

int main() {
    for (unsigned c = 0; c < 256; ++c) {
        auto byte = static_cast<unsigned char>(c);
        if (isWhite(byte) != companion::isWhite(byte) || white[c] != companion::white[c]) differ("white space", c);
    }
    if (longestText != companion::longestText) differ("the longest text", longestText);
    if (zeros != companion::zeros) differ("the zeros", 0);
    for (unsigned i = 0; i < 8; ++i)
        if (power[i] != companion::power[i]) differ("a power of ten", i);

    unsigned char bytes[16];
    for (unsigned i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(0x11 * i + 3);
    for (unsigned i = 0; i <= 8; ++i)
        if (load8(bytes + i) != companion::load8(bytes + i)) differ("load8", i);

    // Each byte of a word of digits set to every value, then words of mostly
    // digits, and any words.
    for (unsigned at = 0; at < 8; ++at) {
        for (unsigned c = 0; c < 256; ++c) {
            std::uint64_t word = 0x3736353433323130 & ~(std::uint64_t{0xff} << (8 * at));
            word |= std::uint64_t{c} << (8 * at);
            std::uint64_t less0 = word - zeros;
            if (nonDigits(less0) != companion::nonDigits(less0)) differ("nonDigits", word);
        }
    }
    for (unsigned long long n = 0; n < 2000000; ++n) {
        std::uint64_t word = n % 2 ? digitsMostly() : next();
        std::uint64_t less0 = word - zeros;
        if (nonDigits(less0) != companion::nonDigits(less0)) differ("nonDigits", word);
        std::uint64_t digits = digitsMostly() - zeros;
        if (nonDigits(digits) != 0) continue;
        if (eightDigits(digits) != companion::eightDigits(digits)) differ("eightDigits", digits);
        for (unsigned count = 1; count < 8; ++count)
            if (leadingDigits(digits, count) != companion::leadingDigits(digits, count)) differ("leadingDigits", digits);
        for (unsigned count = 1; count <= 4; ++count)
            if (shortDigits(static_cast<std::uint32_t>(digits), count) != companion::leadingDigits(digits, count))
                differ("shortDigits", digits);
    }
    if (differences != 0) {
        std::printf("%d differences\n", differences);
        return 1;
    }
    return 0;
}
