// cmdlint --fix, cmdfmt's note and the server's fixes apply the certain fixes
// that checker::Agreement keeps as they come (through checker::Fixes): each
// once, in the order of their places, and none of those that two diagnostics
// want differently at the same bytes. No script gives two such diagnostics
// today, so the rule is checked on fixes made here.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "../src/fixes.h"

namespace {

int failures = 0;

checker::Fix fix(std::uint64_t from, std::uint64_t to, const char* with) { return {from, to, with, with, {}}; }

void compare(const char* what, const char* how, const std::vector<std::uint64_t>& places,
             const std::vector<std::uint64_t>& kept) {
    if (places == kept) return;
    ++failures;
    std::printf("FAIL %s: %s the fixes at", what, how);
    for (std::uint64_t p : places) std::printf(" %llu", static_cast<unsigned long long>(p));
    std::printf("\n");
}

// The fixes kept as they come: added one by one in the list's order, each
// with the loosest bound that holds (the first place of it and those after
// it), handed out in the order of their places as they are agreed; and the
// same added in the order of their places.
void expect(const char* what, const std::vector<checker::Fix>& fixes, const std::vector<std::uint64_t>& kept) {
    std::vector<std::uint64_t> places;
    checker::Agreement agreement([&places](const checker::Fix& f) { places.push_back(f.from); });
    for (std::size_t i = 0; i < fixes.size(); ++i) {
        std::uint64_t bound = fixes[i].from;
        for (std::size_t j = i; j < fixes.size(); ++j) bound = std::min(bound, fixes[j].from);
        agreement.add(fixes[i], bound);
    }
    agreement.end();
    compare(what, "kept", places, kept);
    // In the order of their places, each with its own place as the bound:
    // each is taken into its group as it comes.
    std::vector<checker::Fix> sorted = fixes;
    std::stable_sort(sorted.begin(), sorted.end(), [](const checker::Fix& a, const checker::Fix& b) { return a.from < b.from; });
    places.clear();
    checker::Agreement inOrder([&places](const checker::Fix& f) { places.push_back(f.from); });
    for (const checker::Fix& f : sorted) inOrder.add(f, f.from);
    inOrder.end();
    compare(what, "in order, kept", places, kept);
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
    // Coming after one they sort before, as --fix may have them.
    expect("after one they overlap, before it in place: neither", {fix(5, 7, ""), fix(4, 6, "x"), fix(9, 9, "\n")},
           {9});
    expect("an insertion after the replacement at its place: neither", {fix(5, 7, ""), fix(5, 5, "\n")}, {});
    expect("after one apart: in the order of their places", {fix(9, 10, "a"), fix(8, 9, "b"), fix(2, 3, "")},
           {2, 8, 9});
    // Those that overlap one another at all, each beside the next, are a
    // group: one the same as its neighbour does not hide a third.
    expect("the same twice, and one inside them: none", {fix(0, 3, ""), fix(0, 3, ""), fix(1, 1, "x")}, {});
    expect("one over its neighbour and the next: none", {fix(0, 5, ""), fix(1, 2, "x"), fix(3, 3, "y"), fix(5, 6, "")},
           {5});
    std::printf("%s\n", failures ? "the fixes kept are wrong" : "the fixes kept are right");
    return failures ? 1 : 0;
}
