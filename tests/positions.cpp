// Every position that the server turns into the protocol's, or indexes a
// document's text from, is checked as the reader checks its own: one outside
// the text, or not on its line, stops the server as broken, saying so, where
// it would give a wrong range. Each position is converted in a child process
// of its own, whose end and standard error are looked at.

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../src/document.h"

namespace {

struct Case {
    const char* what;
    checker::Position position;  // offset, line, column
    bool broken;
    std::uint64_t line, start;  // the protocol's line and where it begins, for a position in the text
};

// The line of a position in a document of that text, in a child: what it
// printed on standard error, and how it ended.
std::string converted(const std::string& text, const Case& c, int& status) {
    int pipes[2];
    if (pipe(pipes) != 0) std::abort();
    pid_t child = fork();
    if (child == 0) {
        dup2(pipes[1], 2);
        close(pipes[0]);
        lsp::Document document;
        document.assign(std::string(text));
        auto [line, start] = document.line(c.position);
        std::_Exit(line == c.line && start == c.start ? 0 : 1);
    }
    close(pipes[1]);
    std::string said;
    char bytes[256];
    for (ssize_t got; (got = read(pipes[0], bytes, sizeof bytes)) > 0;) said.append(bytes, static_cast<std::size_t>(got));
    close(pipes[0]);
    waitpid(child, &status, 0);
    return said;
}

}  // namespace

int main() {
    companion::program = "cmdlint";
    // Lines 1 and 2 end at a newline, line 3 at a lone carriage return.
    const std::string text = "ab\ncd\nef\rgh";
    const Case cases[] = {
        {"the first byte", {0, 1, 1}, false, 0, 0},
        {"a byte after a newline", {4, 2, 2}, false, 1, 3},
        {"a byte after a lone carriage return", {10, 3, 5}, false, 3, 9},
        {"the end of the text", {11, 3, 6}, false, 3, 9},
        {"past the end of the text", {12, 3, 7}, true, 0, 0},
        {"far past it", {~std::uint64_t{0} >> 1, 3, 8}, true, 0, 0},
        {"a column before the text's start", {1, 1, 3}, true, 0, 0},
        {"column 0", {1, 1, 0}, true, 0, 0},
        {"a line start that no newline comes before", {4, 2, 4}, true, 0, 0},
        {"a line start at a newline, not after it", {5, 2, 1}, true, 0, 0},
    };
    const std::string message = "cmdlint: internal error: a position outside the document, or not on its line\n";
    int failures = 0;
    for (const Case& c : cases) {
        int status = 0;
        std::string said = converted(text, c, status);
        bool stopped = WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT && said == message;
        bool converts = WIFEXITED(status) && WEXITSTATUS(status) == 0 && said.empty();
        if (c.broken ? !stopped : !converts) {
            std::printf("%s (offset %llu, %llu:%llu): %s, saying \"%s\"\n", c.what,
                        static_cast<unsigned long long>(c.position.offset),
                        static_cast<unsigned long long>(c.position.line),
                        static_cast<unsigned long long>(c.position.column),
                        c.broken ? "not stopped as broken" : "not converted", said.c_str());
            ++failures;
        }
    }
    if (failures == 0) std::printf("every position outside the document or off its line stops the server as broken\n");
    return failures == 0 ? 0 : 1;
}
