// Two checks at once, as the language server may run a hover's check beside a
// publish's: a second check runs whole inside a diagnostic of the first, and
// each must hand out what it hands out alone. The checker keeps nothing
// outside a check, its reader and buffer included.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "../src/checker.h"

namespace {

// Each diagnostic as offset, line, column, code, message and window, and each
// record; during runs at the diagnostic at (from 1).
class Collect : public checker::Sink {
public:
    Collect() {
        windows = true;
        records = true;
    }
    void diagnostic(const checker::Diagnostic& d) override {
        std::string entry = std::to_string(d.position.offset) + " " + std::to_string(d.position.line) + ":" +
                            std::to_string(d.position.column) + " " + checker::codes[d.code].name + " " + d.message();
        if (d.window) entry += " | " + std::string(reinterpret_cast<const char*>(d.window->bytes), d.window->size);
        seen.push_back(entry);
        if (++diagnostics == at) during();
    }
    bool record(const checker::Record& r) override {
        seen.push_back("record " + std::to_string(r.offset) + " " + std::to_string(r.written));
        return true;
    }
    std::vector<std::string> seen;
    std::size_t diagnostics = 0, at = 0;
    std::function<void()> during;
};

std::vector<std::string> check(const std::string& script, Collect& sink) {
    int error = 0;
    checker::check(checker::Source{-1, reinterpret_cast<const unsigned char*>(script.data()), script.size()},
                   checker::Options{}, sink, error);
    return sink.seen;
}

Collect alone(const std::string& script) {
    Collect sink;
    check(script, sink);
    return sink;
}

// Scripts of slips over several buffers' worth of bytes, each on lines of
// its own kind, so that one check's state in the other's would show.
std::string slips(const std::string& line, const std::string& filler, std::size_t lines) {
    std::string script;
    for (std::size_t i = 0; i < lines; ++i) script += i % 7 == 0 ? line : filler;
    return script;
}

}  // namespace

int main() {
    const std::string first = slips("d 5 0x1F\n", "i A 1 2 3 2001 a text that runs on a while   \n", 20000);
    const std::string second = slips("a B 1 13 32 99\n", "# a comment that is long enough to matter here\n", 30000) +
                               "d A 1 # the end, in a comment";
    const Collect firstAlone = alone(first), secondAlone = alone(second);
    int failures = 0;
    // The second check inside the first's first diagnostic, one in the
    // middle and its last.
    for (std::size_t at : {std::size_t{1}, firstAlone.diagnostics / 2, firstAlone.diagnostics}) {
        Collect outer, inner;
        outer.at = at;
        outer.during = [&] { check(second, inner); };
        check(first, outer);
        if (outer.seen != firstAlone.seen || inner.seen != secondAlone.seen) {
            std::printf("a check inside diagnostic %zu of another hands out what it does not alone\n", at);
            ++failures;
        }
    }
    if (failures == 0) std::printf("checks side by side hand out what they do alone\n");
    return failures == 0 ? 0 : 1;
}
