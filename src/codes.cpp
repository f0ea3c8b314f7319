// The code nearest to a name that is no code's, for the messages that say
// which one was most likely meant.

#include "codes.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace checker {

// The edits from one word to another: a byte added, dropped, changed, or two
// next to each other swapped.
static std::size_t edits(const char* a, std::size_t m, const char* b, std::size_t n) {
    std::vector<std::size_t> earlier(n + 1), last(n + 1), row(n + 1);
    for (std::size_t j = 0; j <= n; ++j) last[j] = j;
    for (std::size_t i = 1; i <= m; ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= n; ++j) {
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + (a[i - 1] != b[j - 1])});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                row[j] = std::min(row[j], earlier[j - 2] + 1);
        }
        std::swap(earlier, last);
        std::swap(last, row);
    }
    return last[n];
}

int codeNear(const char* name, std::size_t length) {
    int nearest = -1;
    std::size_t fewest = (length >= 6 ? 2 : 1) + 1;
    for (int code = firstWarning; code < codeCount; ++code) {
        std::size_t count = edits(name, length, codes[code].name, std::strlen(codes[code].name));
        if (count < fewest) {
            nearest = code;
            fewest = count;
        }
    }
    return nearest;
}

}  // namespace checker
