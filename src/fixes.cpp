// The certain fixes (fixes.h says what they promise): each diagnostic's fix,
// as the checker makes it, their agreement and their confirmation by reading
// the fixed bytes.

#include "fixes.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace checker {

using companion::isWhite;

bool certainFix(const Diagnostic& d, Fix& fix) {
    if (!d.fix(fix)) return false;
    fix.at = {fix.from, d.position.line, d.position.column + fix.from - d.position.offset};
    fix.code = d.code;
    fix.command = d.command.offset;
    return true;
}

namespace {

// What a reading of a few bytes finds: the places where the reader stands
// before a command letter, in order (at each letter, and after each command
// read whole), and its diagnostics, with whether each has a certain fix,
// looked at for the warnings of the codes asked about only.
class Findings : public Sink {
public:
    Findings() { records = true; }
    void diagnostic(const Diagnostic& d) override {
        bool fixed = false;
        if (asked & bit(d.code)) {
            Fix fix;
            fixed = d.fix(fix);
        }
        found.push_back({d.code, d.position.offset, d.command.offset, fixed});
    }
    Codes asked = 0;
    bool record(const Record& r) override {
        points.push_back(r.letter.offset);
        bool dated = r.command == 'a' || r.command == 'i';
        bool whole = r.command == 'p' || (dated ? r.fields == 3 && (r.command != 'i' || r.hasText) : r.fields == 2);
        if (whole) points.push_back(r.end);
        return true;
    }
    struct Found {
        Code code;
        std::uint64_t offset, command;
        bool fixed;
    };
    std::vector<Found> found;
    std::vector<std::uint64_t> points;
};

// The longest stretch that a group of fixes is judged on, and the most fixes
// in a group: past them, a group is not kept.
constexpr std::size_t longestReading = 16 * 1024;
constexpr std::size_t largestGroup = 16;

}  // namespace

// The checker that reads the bytes of a fix and of the original, kept from
// one group to the next, and those bytes.
struct Confirmation::Reading {
    explicit Reading(const Options& o) : rereading(o, findings) {}
    // The bytes, whose first stands at offset at, read from a fresh start;
    // asked: the codes whose diagnostics' fixes count.
    void run(const std::vector<unsigned char>& bytes, std::uint64_t at, Codes asked) {
        findings.found.clear();
        findings.points.clear();
        findings.asked = asked;
        rereading.run(bytes.data(), bytes.size(), at);
    }
    Findings findings;
    Rereading rereading;
    std::vector<unsigned char> original, fixed;
    std::vector<std::uint64_t> originalPoints;
};

Confirmation::Confirmation(const Options& settings, ReadAt reader, std::uint64_t bytes,
                           std::function<void(const Fix&)> applying)
    : reading(nullptr), options(settings), read(std::move(reader)), size(bytes), apply(std::move(applying)) {}

Confirmation::~Confirmation() { delete reading; }

void Confirmation::add(Fix fix) {
    // One inside the reading of those before it is judged with them.
    if (!group.empty() && fix.from < reach) {
        if (group.size() == largestGroup) {
            kept = false;
            return;
        }
        group.push_back(std::move(fix));
        judge();
        return;
    }
    close();
    group.push_back(std::move(fix));
    judge();
}

void Confirmation::end() { close(); }

void Confirmation::close() {
    if (kept)
        for (const Fix& fix : group) apply(fix);
    group.clear();
    kept = false;
}

// Reads the group's fixed bytes from its first command on, beside the
// original's: the two readings are to come back to the same place before a
// command letter by the end of the line where the last fix is, or at the
// first token after it, where the original's reading after an error there
// goes on (a command that its line ends before reads on into the next line,
// and stops there). So the fixes change the records of their lines and none
// after them.
void Confirmation::judge() {
    // The reading's checker, made for the first fix.
    if (!reading) reading = new Reading(options);
    const std::uint64_t start = group.front().command;
    kept = false;
    std::uint64_t lineEnd = 0, next = 0;
    for (bool first : {true, false}) {
        // The window: through the last fix's line, then through the line of
        // the first token after it (next, size where none comes).
        std::size_t got;
        bool whole;
        if (!window(start, first ? group.back().to : lineEnd, !first, got, whole, next)) return;
        if (first) lineEnd = start + got;
        if (settle(start, got, whole, first ? ~std::uint64_t{0} : next, first || next == size)) return;
    }
    // The group is not kept, and a fix from the next token on changes none
    // of the readings before it.
    reach = std::min(reach, next);
}

// Reads the original's bytes from start into the window through the first
// newline at from or later (or, for token, through the newline after the
// first byte there that is not white space, whose offset is next); false
// where the window would pass its longest.
bool Confirmation::window(std::uint64_t start, std::uint64_t from, bool token, std::size_t& got, bool& whole,
                          std::uint64_t& next) {
    Reading& r = *reading;
    const std::uint64_t limit = std::min<std::uint64_t>(size - start, longestReading);
    // Unless the readings come back earlier, a fix to come inside the
    // window, or at its end, where one inserts, changes this reading.
    for (std::uint64_t want = std::min<std::uint64_t>(limit, from - start + 64);; want = std::min(limit, want * 4)) {
        r.original.resize(static_cast<std::size_t>(want));
        got = read(start, r.original.data(), r.original.size());
        r.original.resize(got);
        whole = start + got >= size;
        reach = start + got + 1;
        const unsigned char* bytes = r.original.data();
        std::size_t at = static_cast<std::size_t>(std::min<std::uint64_t>(from - start, got));
        if (token) {
            while (at < got && isWhite(bytes[at])) ++at;
            next = start + at;
            if (at == got && whole) next = size;
        }
        const auto* newline = static_cast<const unsigned char*>(std::memchr(bytes + at, '\n', got - at));
        if (newline || whole) {
            if (newline) got = static_cast<std::size_t>(newline - bytes) + 1;
            r.original.resize(got);
            whole = start + got >= size;
            reach = start + got + 1;
            return from <= start + got;
        }
        if (want >= limit) return false;
    }
}

// Reads the window's got bytes of the original, and the same with the fixes,
// from start; whole: the window ends the input. They come back at a place
// after the last fix that both readings stand at before a letter, at most
// bound; or, where ends, at the window's end, where both end there (at the
// end of the input, the diagnostics at its end count too: an argument
// missing). Once they come back, the group is judged on the fixed reading up
// to there: kept where it holds no error, no diagnostic of a fix's code and
// none with a certain fix of its own. Whether they come back.
bool Confirmation::settle(std::uint64_t start, std::size_t got, bool whole, std::uint64_t bound, bool ends) {
    Reading& r = *reading;
    // The fixed bytes, and where the last fix's bytes end in them.
    r.fixed.clear();
    std::uint64_t at = start, lastEnd = start;
    for (const Fix& fix : group) {
        r.fixed.insert(r.fixed.end(), r.original.begin() + static_cast<std::ptrdiff_t>(at - start),
                       r.original.begin() + static_cast<std::ptrdiff_t>(fix.from - start));
        r.fixed.insert(r.fixed.end(), fix.with.begin(), fix.with.end());
        at = fix.to;
        lastEnd = start + r.fixed.size();
    }
    r.fixed.insert(r.fixed.end(), r.original.begin() + static_cast<std::ptrdiff_t>(at - start), r.original.end());
    // A place after the last fix in the fixed bytes, less shift, is the
    // same place in the original's.
    const std::uint64_t shift = std::uint64_t{r.fixed.size()} - got;  // modulo 2^64, where size_t is narrower too
    const std::uint64_t originalEnd = start + got, fixedEnd = start + r.fixed.size();
    // A reading ends before a command letter at the window's end, after a
    // newline, unless the end comes before an argument or inside a comment.
    auto ended = [&r] {
        return std::none_of(r.findings.found.begin(), r.findings.found.end(),
                            [](const Findings::Found& f) { return f.code == missing || f.code == commentEof; });
    };
    r.run(r.original, start, 0);
    const bool originalEnded = ended();
    r.originalPoints.clear();
    for (std::uint64_t p : r.findings.points)
        if (p < originalEnd || whole) r.originalPoints.push_back(p);
    // Of the fixed reading's diagnostics, an error or one of a fix's own
    // code is not kept whether it has a fix or not.
    constexpr Codes warnings = ~(bit(firstWarning) - 1) & (codeCount < 32 ? bit(codeCount) - 1 : ~Codes{0});
    Codes asked = warnings;
    for (const Fix& fix : group) asked &= ~bit(fix.code);
    r.run(r.fixed, start, asked);
    std::uint64_t back = 0, through = 0;
    for (std::uint64_t p : r.findings.points) {
        if (p < lastEnd || (p >= fixedEnd && !whole)) continue;
        if (p - shift > bound) break;
        if (std::binary_search(r.originalPoints.begin(), r.originalPoints.end(), p - shift)) {
            back = through = p;
            break;
        }
    }
    if (back == 0 && ends && (whole || (originalEnded && ended()))) {
        back = fixedEnd;
        through = whole ? back + 1 : back;
    }
    if (back == 0) return false;
    kept = true;
    // Those of the commands and comments before there: one there may be of
    // the reading before (a number's digits run into it, a read fails on
    // it), or of what begins there.
    for (const Findings::Found& f : r.findings.found) {
        if (f.offset >= through && (f.offset > back || f.command >= back)) continue;
        bool own = std::any_of(group.begin(), group.end(), [&f](const Fix& fix) { return fix.code == f.code; });
        if (codes[f.code].severity == Severity::error || own || f.fixed) {
            kept = false;
            break;
        }
    }
    reach = through - shift;
    return true;
}

void Agreement::add(Fix fix, std::uint64_t below) {
    if (fix.from < bound) broken("a fix begins before the place that no fix was to come before");
    bound = std::max(bound, below);
    // After those that begin where it does or before it, as a stable sort
    // has them: the fixes come nearly in order, and it goes last most often.
    auto at = held.end();
    while (at != held.begin() && std::prev(at)->from > fix.from) --at;
    held.insert(at, std::move(fix));
    // No fix to come sorts before one that begins at the bound or before it.
    while (!held.empty() && held.front().from <= bound) take();
}

void Agreement::end() {
    while (!held.empty()) take();
    close();
}

// The first fix held, the next in the order of their places: in the group
// where it begins inside what the group reaches, or where it inserts; else
// the group is complete, and it begins the next.
void Agreement::take() {
    Fix fix = std::move(held.front());
    held.pop_front();
    if (grouped && (fix.from < reach || (inserts && fix.from == reach))) {
        differs = differs || fix.from != first.from || fix.to != first.to || fix.with != first.with;
        if (fix.to > reach) inserts = false;
        reach = std::max(reach, fix.to);
        inserts = inserts || (fix.from == fix.to && fix.to == reach);
        return;
    }
    close();
    grouped = true;
    differs = false;
    reach = fix.to;
    inserts = fix.from == fix.to;
    first = std::move(fix);
}

// The group, complete: its fix applied where its fixes agree.
void Agreement::close() {
    if (grouped && !differs) apply(first);
    grouped = false;
}

Fixes::Fixes(const Options& options, ReadAt read, std::uint64_t size, std::function<void(const Fix&)> apply,
             std::function<bool(const Fix&)> keeping)
    : keep(std::move(keeping)), confirmation(options, std::move(read), size, std::move(apply)),
      agreement([this](const Fix& fix) { confirmation.add(fix); }) {}

void Fixes::diagnostic(const Diagnostic& d) {
    Fix fix;
    if (certainFix(d, fix) && (!keep || keep(fix)))
        agreement.add(std::move(fix), d.position.offset - std::min(d.position.offset, fixReach));
}

void Fixes::add(const Fix& fix, std::uint64_t position) {
    if (!keep || keep(fix)) agreement.add(fix, position - std::min(position, fixReach));
}

void Fixes::end() {
    agreement.end();
    confirmation.end();
}

}  // namespace checker
