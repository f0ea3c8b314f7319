// The checker's tokens of a script, one a line: its kind, and the offsets of
// its first byte and past its last. The tests join them into the script and
// hold them to cmdlint's records and diagnostics. It reads the file named, or
// standard input, as cmdlint reads it.

#include <fcntl.h>

#include <cstdio>

#include "../src/checker.h"

namespace {

class Print : public checker::Sink {
public:
    Print() { tokens = true; }
    void diagnostic(const checker::Diagnostic&) override {}
    void token(const checker::Token& t) override {
        std::printf("%s %llu %llu\n", checker::kindNames[static_cast<int>(t.kind)],
                    static_cast<unsigned long long>(t.from), static_cast<unsigned long long>(t.to));
    }
};

}  // namespace

int main(int argc, char** argv) {
    checker::Source source;
    source.fd = argc > 1 ? open(argv[1], O_RDONLY) : 0;
    if (source.fd < 0) {
        std::perror(argv[1]);
        return 2;
    }
    Print sink;
    int error = 0;
    checker::check(source, checker::Options{}, sink, error);
    if (error != 0 || std::fflush(stdout) != 0) {
        std::perror("token-stream");
        return 2;
    }
    return 0;
}
