// The certain fixes of cmdlint's diagnostics, which cmdlint --fix applies,
// cmdfmt's note names and the server offers and prefers. What this promises:
// a fix is kept only where two diagnostics do not want the bytes it changes
// differently (Agreement), and where reading the fixed bytes gives what it
// promises (Confirmation): no error, no diagnostic of its own code and none
// with a fix of its own, and the original's reading again by the end of its
// line; and every consumer takes them the one way (Fixes), in the order of
// their places, holding the fixes of a few bytes and one window of the input,
// whatever its size.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "checker.h"

namespace checker {

// The certain fix of a diagnostic (checker.h), where it has one, complete:
// with its place, its code and its command.
bool certainFix(const Diagnostic& diagnostic, Fix& fix);
// read copies up to size bytes of the input from an offset, and returns how
// many there are.
using ReadAt = std::function<std::size_t(std::uint64_t offset, unsigned char* to, std::size_t size)>;
// A certain fix begins at most this many bytes before its diagnostic's
// position: the "0" of a "0x" number, the byte order mark before the byte
// where cmdpack stops on it.
constexpr std::uint64_t fixReach = 2;
// The agreement of fixes: they are handed to apply in the order of their
// places, less those that two diagnostics want differently at the same
// bytes: neither is certain then. Fixes that overlap, each the next in that
// order beginning inside what those before it reach (or where one of them
// inserts), are a group: it gives one fix where they are all the same, else
// none. Each fix is added with a bound, a place before which no fix to come
// begins, and handed out once its group is known. The checker gives its
// diagnostics in the order of their positions, so that the last one's
// position less fixReach is a bound: what is held is the fixes of the last
// few bytes.
class Agreement {
public:
    explicit Agreement(std::function<void(const Fix&)> applying) : apply(std::move(applying)) {}
    void add(Fix fix, std::uint64_t bound);
    // No more fixes come: those held are handed out.
    void end();

private:
    void take();
    void close();
    std::function<void(const Fix&)> apply;
    std::deque<Fix> held;  // in the order of their places, after those taken into the group
    std::uint64_t bound = 0;
    // The group of the fixes taken last: its first fix, whether any other
    // differs from it, where they reach to, and whether one inserts there.
    bool grouped = false, differs = false, inserts = false;
    Fix first;
    std::uint64_t reach = 0;
};

// The fixes that Agreement hands out, kept where reading what they write
// gives what they promise, and handed to apply in the order of their places.
// A fix changes how the bytes after it are read, as far as the reading of the
// fixed bytes and that of the original come to stand before the same command
// letter again (or both reach the end): from the fix's command to there, the
// fixed bytes are read with the checker, and the fix is kept only where they
// hold no error and no diagnostic that has a certain fix or is of the fix's
// own code. cmdpack then reads the fixed script as far as the original and
// further, to the same records after that place, and the fixes are applied
// once: a second --fix finds nothing to fix there. Fixes whose readings
// overlap are judged together, as they are applied; one whose reading does
// not come back within a window of a few KiB is not kept. It holds a few
// fixes and the bytes of that window, whatever the input's size; read gives
// the original's bytes, size of them.
class Confirmation {
public:
    Confirmation(const Options& options, ReadAt read, std::uint64_t size, std::function<void(const Fix&)> apply);
    ~Confirmation();
    Confirmation(const Confirmation&) = delete;
    Confirmation& operator=(const Confirmation&) = delete;
    void add(Fix fix);
    // No more fixes come: those held are judged and handed out.
    void end();

private:
    struct Reading;
    void judge();
    bool window(std::uint64_t start, std::uint64_t from, bool token, std::size_t& got, bool& whole,
                std::uint64_t& next);
    bool settle(std::uint64_t start, std::size_t got, bool whole, std::uint64_t bound, bool ends);
    void close();
    Reading* reading;
    Options options;
    ReadAt read;
    std::uint64_t size;
    std::function<void(const Fix&)> apply;
    std::vector<Fix> group;  // the fixes judged together, in the order of their places
    bool kept = false;       // the group is kept, as judged so far
    std::uint64_t reach = 0;  // where the original's reading comes back, after the group
};

// The certain fixes of a check, the one way that cmdlint --fix, cmdfmt's note
// and the server's fixes all take: a sink of the check's diagnostics that
// takes each one's certain fix, lets keep drop one that its consumer cannot
// carry (null: none dropped), agrees on them (Agreement) as they come and
// confirms them (Confirmation), and hands those kept to apply in the order of
// their places; end() hands out those still held, after the check. read gives
// the input's bytes, size of them, for the confirmation.
class Fixes : public Sink {
public:
    Fixes(const Options& options, ReadAt read, std::uint64_t size, std::function<void(const Fix&)> apply,
          std::function<bool(const Fix&)> keep = nullptr);
    Fixes(const Fixes&) = delete;
    Fixes& operator=(const Fixes&) = delete;
    void diagnostic(const Diagnostic& d) override;
    // The certain fix of a diagnostic at an offset, taken from it before.
    void add(const Fix& fix, std::uint64_t position);
    void end();

private:
    std::function<bool(const Fix&)> keep;
    Confirmation confirmation;
    Agreement agreement;
};

}  // namespace checker
