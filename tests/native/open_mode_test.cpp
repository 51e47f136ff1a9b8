/*
 * Tests the two mode-string parsers. parse_path_mode turns a mode such as "r+b" into open(2) flags
 * plus a separate append flag. parse_fd_mode only validates the string for an already open
 * descriptor and returns whether it appends. Both are expected to throw std::invalid_argument with
 * a fixed message when no r, w, a or x appears, or when x is combined with w. Each parser is
 * driven by a parameterized table whose rows carry either the expected result or the expected
 * message.
 */
#include "thread_backend/open_mode.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velorunda {
namespace {

using namespace std::string_view_literals;

// Messages are compared in full, so any change to the parser's text must be copied here.
constexpr std::string_view kMissing = "Invalid mode: missing mode character";
constexpr std::string_view kCombine = "Invalid mode: cannot combine x and w";

// The message of the std::invalid_argument thrown by `parse`, or nullopt when
// it returned normally.
template <typename Parse>
std::optional<std::string> error_of(Parse&& parse) {
    // Only std::invalid_argument is caught; any other exception escapes error_of and fails the
    // test.
    try {
        parse();
    } catch (const std::invalid_argument& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

struct PathCase {
    std::string_view mode;
    int flags;               // expected open(2) flags when valid
    bool append;             // expected append flag when valid
    std::string_view error;  // expected message, empty when valid
};

// Shows each NUL as \0 so that rows with embedded NUL bytes stay readable in failure output.
std::string describe(std::string_view mode) {
    std::string out = "mode \"";
    for (char c : mode) {
        if (c == '\0') {
            out += "\\0";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// gtest finds PrintTo by argument-dependent lookup, so defining it in this namespace makes a row
// print as its mode.
void PrintTo(const PathCase& c, std::ostream* os) { *os << describe(c.mode); }

class PathModeTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathModeTest, ParsesToTheExpectedRow) {
    const PathCase& c = GetParam();
    SCOPED_TRACE(describe(c.mode));
    // A nonempty error marks a row that must throw; its flags and append fields are then ignored.
    if (!c.error.empty()) {
        EXPECT_EQ(error_of([&] { (void)parse_path_mode(c.mode); }), std::string(c.error));
        return;
    }
    OpenMode parsed{};
    // parsed is assigned inside the lambda so the call runs under error_of, and the ASSERT ends
    // the row if it threw.
    ASSERT_EQ(error_of([&] { parsed = parse_path_mode(c.mode); }), std::nullopt);
    EXPECT_EQ(parsed.open_flags, c.flags);
    EXPECT_EQ(parsed.append, c.append);
}

// Every path open is close-on-exec, as the built-in open's.
constexpr int kRead = O_RDONLY | O_CLOEXEC;
constexpr int kReadWrite = O_RDWR | O_CLOEXEC;
constexpr int kTruncW = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
constexpr int kTruncRW = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC;
constexpr int kAppendW = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
constexpr int kAppendRW = O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC;
// x adds O_CREAT and O_EXCL and never truncates.
constexpr int kExclW = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
constexpr int kExclRW = O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC;

// The rows trace the precedence of the letters. In "war+", w decides the kind (truncate), + makes
// it O_RDWR, and a still sets append. In "ax", a drops O_EXCL and gives kAppendW. "++rr" shows
// that repeated characters are accepted.
INSTANTIATE_TEST_SUITE_P(Table, PathModeTest,
                         ::testing::Values(
                             // Reading: 'b' and 't' play no part, '+' makes it read-write without creating.
                             PathCase{"r", kRead, false, ""}, PathCase{"rb", kRead, false, ""},
                             PathCase{"rt", kRead, false, ""}, PathCase{"r+", kReadWrite, false, ""},
                             PathCase{"r+b", kReadWrite, false, ""}, PathCase{"++rr", kReadWrite, false, ""},
                             // Writing truncates; 'w' wins over 'r', and over 'a' apart from the append flag.
                             PathCase{"w", kTruncW, false, ""}, PathCase{"w+", kTruncRW, false, ""},
                             PathCase{"rw", kTruncW, false, ""}, PathCase{"wa", kTruncW, true, ""},
                             PathCase{"war+", kTruncRW, true, ""},
                             // Appending.
                             PathCase{"a", kAppendW, true, ""}, PathCase{"ab", kAppendW, true, ""},
                             PathCase{"a+", kAppendRW, true, ""}, PathCase{"ra", kAppendW, true, ""},
                             // Exclusive creation; with 'a' it appends without O_EXCL; 'r' plays no part.
                             PathCase{"x", kExclW, false, ""}, PathCase{"x+", kExclRW, false, ""},
                             PathCase{"rx", kExclW, false, ""}, PathCase{"ax", kAppendW, true, ""},
                             PathCase{"xa+", kAppendRW, true, ""},
                             // Errors.
                             PathCase{"wx", 0, false, kCombine}, PathCase{"xw+", 0, false, kCombine},
                             PathCase{"xwa", 0, false, kCombine}, PathCase{"", 0, false, kMissing},
                             PathCase{"b", 0, false, kMissing}, PathCase{"+", 0, false, kMissing},
                             PathCase{"t", 0, false, kMissing}, PathCase{"R", 0, false, kMissing},
                             // A NUL byte inside the string is one more ignored character.
                             PathCase{"\0r"sv, kRead, false, ""}, PathCase{"w\0x"sv, 0, false, kCombine},
                             PathCase{"b\0"sv, 0, false, kMissing}));

// Only append is checked for descriptor modes, since no open flags are produced.
struct FdCase {
    std::string_view mode;
    bool append;
    std::string_view error;
};

void PrintTo(const FdCase& c, std::ostream* os) { *os << describe(c.mode); }

class FdModeTest : public ::testing::TestWithParam<FdCase> {};

TEST_P(FdModeTest, ValidatesAndDerivesAppend) {
    const FdCase& c = GetParam();
    SCOPED_TRACE(describe(c.mode));
    if (!c.error.empty()) {
        EXPECT_EQ(error_of([&] { (void)parse_fd_mode(c.mode); }), std::string(c.error));
        return;
    }
    // append starts as the opposite of the expected value, so a call that never assigns it cannot
    // pass by chance.
    bool append = !c.append;
    ASSERT_EQ(error_of([&] { append = parse_fd_mode(c.mode); }), std::nullopt);
    EXPECT_EQ(append, c.append);
}

// The "\0a" row appends, so a NUL is skipped here as well. "bt" and "+" contain no mode character
// and must fail.
INSTANTIATE_TEST_SUITE_P(Table, FdModeTest,
                         ::testing::Values(FdCase{"rb", false, ""}, FdCase{"r+", false, ""},
                                           FdCase{"w", false, ""}, FdCase{"x", false, ""},
                                           FdCase{"ab", true, ""}, FdCase{"a+", true, ""},
                                           FdCase{"wa", true, ""}, FdCase{"xa", true, ""},
                                           FdCase{"\0a"sv, true, ""}, FdCase{"+", false, kMissing},
                                           FdCase{"", false, kMissing}, FdCase{"bt", false, kMissing},
                                           FdCase{"wx", false, kCombine}, FdCase{"x+w", false, kCombine}));

}  // namespace
}  // namespace velorunda
