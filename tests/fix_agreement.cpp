// cmdlint --fix and the server's fix-all apply the certain fixes that
// checker::agreed keeps: each once, in the order of their places, and none of
// those that two diagnostics want differently at the same bytes. No script
// gives two such diagnostics today, so the rule is checked on fixes made here.

#include <cstdio>
#include <string>
#include <vector>

#include "../src/checker.h"

namespace {

int failures = 0;

checker::Fix fix(std::uint64_t from, std::uint64_t to, const char* with) { return {from, to, with, with, {}}; }

void expect(const char* what, const std::vector<checker::Fix>& fixes, const std::vector<std::uint64_t>& kept) {
    std::vector<checker::Fix> got = checker::agreed(fixes);
    std::vector<std::uint64_t> places;
    for (const checker::Fix& f : got) places.push_back(f.from);
    if (places == kept) return;
    ++failures;
    std::printf("FAIL %s: kept the fixes at", what);
    for (std::uint64_t p : places) std::printf(" %llu", static_cast<unsigned long long>(p));
    std::printf("\n");
}

}  // namespace

int main() {
    expect("apart, in the order of their places", {fix(9, 10, "a"), fix(0, 3, ""), fix(4, 6, "31")}, {0, 4, 9});
    expect("two the same are one", {fix(4, 6, "31"), fix(4, 6, "31")}, {4});
    expect("overlapping: neither", {fix(0, 3, ""), fix(2, 4, "x"), fix(8, 9, "a")}, {8});
    expect("the same bytes, other bytes for them: neither", {fix(4, 6, "31"), fix(4, 6, "16")}, {});
    expect("two insertions at one place that differ: neither", {fix(5, 5, "\n"), fix(5, 5, "#")}, {});
    expect("an insertion at the start of a replacement: neither", {fix(5, 5, "\n"), fix(5, 7, "")}, {});
    expect("touching, not overlapping: both", {fix(0, 3, ""), fix(3, 4, "a")}, {0, 3});
    std::printf("%s\n", failures ? "the fixes kept are wrong" : "the fixes kept are right");
    return failures ? 1 : 0;
}
