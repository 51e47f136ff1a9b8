/*
 * Tests run_fs_blocking, which takes an FsCall naming one filesystem operation and fills an
 * FsOutcome. The FsCall carries a kind, a path or directory descriptor, flags, a mode and, for
 * Makedirs, the per-level paths. The FsOutcome holds err, an errno value that is 0 on success, and
 * the result for the kind: text for Readlink, names for Listdir, stx for Statx, and res for the
 * Makedirs level that failed. Each test works inside a fresh mkdtemp directory that TearDown
 * deletes with rm -rf, so every path is built through at().
 */
#include "thread_backend/fs_blocking.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace velorunda {
namespace {

// A scratch directory removed (with what the tests leave in it) at the end.
class FsBlockingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array, and root_
        // is copied only after mkdtemp succeeds.
        char pattern[] = "/tmp/velorunda-fs-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        // The path is single-quoted so rm gets it as one argument, and a nonzero exit status fails
        // the test.
        std::string command = "rm -rf '";
        command.append(root_).append("'");
        ASSERT_EQ(::system(command.c_str()), 0);
    }
    std::string at(const std::string& name) const {
        std::string path = root_;
        path.append("/").append(name);
        return path;
    }

    FsOutcome run(FsCall call) {
        FsOutcome out;
        run_fs_blocking(call, out);
        return out;
    }

    std::string root_;
};

TEST_F(FsBlockingTest, ReadlinkGivesTargetsLongerThanTheFirstBuffer) {
    // The lengths straddle 256 and go up to 4000, so a target that fills or overflows the first
    // read buffer must still come back whole.
    for (size_t length : {1u, 255u, 256u, 257u, 1000u, 4000u}) {
        const std::string target(length, 't');
        std::string name = "l";
        name.append(std::to_string(length));
        const std::string link = at(name);
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        FsCall call;
        call.kind = FsKind::Readlink;
        call.path = link;
        const FsOutcome out = run(call);
        EXPECT_EQ(out.err, 0);
        EXPECT_EQ(out.text, target) << length;
    }
}

TEST_F(FsBlockingTest, ListdirLeavesOutDotEntriesAndWorksOnADescriptor) {
    ASSERT_EQ(::mkdir(at("d").c_str(), 0755), 0);
    for (const char* name : {"a", "b", ".hidden"}) {
        std::string path = at("d");
        path.append("/").append(name);
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    FsCall call;
    call.kind = FsKind::Listdir;
    call.path = at("d");
    FsOutcome out = run(call);
    // Directory order is not fixed, so the names are sorted before they are compared.
    std::sort(out.names.begin(), out.names.end());
    EXPECT_EQ(out.err, 0);
    // Only . and .. are dropped; other dot files such as .hidden are still listed.
    EXPECT_EQ(out.names, (std::vector<std::string>{".hidden", "a", "b"}));

    const int dfd = ::open(at("d").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    // With the path cleared and dirfd set, Listdir reads the already open directory instead of a
    // path.
    call.path.clear();
    call.dirfd = dfd;
    out = run(call);
    std::sort(out.names.begin(), out.names.end());
    EXPECT_EQ(out.names, (std::vector<std::string>{".hidden", "a", "b"}));
    // The caller's descriptor stays open and usable.
    EXPECT_EQ(::fcntl(dfd, F_GETFD), 0);
    ::close(dfd);
}

TEST_F(FsBlockingTest, FailuresReportTheirErrno) {
    struct Case {
        FsKind kind;
        std::string path;
        int flags;
        int err;
    };
    ASSERT_EQ(::mkdir(at("full").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(at("full/x").c_str(), 0755), 0);
    // Each row names the errno it expects: readlink on a directory gives EINVAL, removal with
    // AT_REMOVEDIR of a directory that is not empty gives ENOTEMPTY, a plain unlink of a directory
    // gives EISDIR, and mkdir over an existing entry gives EEXIST.
    const Case cases[] = {
        {FsKind::Statx, at("missing"), 0, ENOENT},
        {FsKind::Listdir, at("missing"), 0, ENOENT},
        {FsKind::Readlink, at("full"), 0, EINVAL},
        {FsKind::Unlink, at("full"), AT_REMOVEDIR, ENOTEMPTY},
        {FsKind::Unlink, at("full"), 0, EISDIR},
        {FsKind::Mkdir, at("full"), 0, EEXIST},
        {FsKind::Open, at("missing"), O_RDONLY, ENOENT},
    };
    for (const Case& c : cases) {
        FsCall call;
        call.kind = c.kind;
        call.path = c.path;
        call.flags = c.flags;
        call.mode = 0755;
        const FsOutcome out = run(call);
        // The kind is printed as its integer value so a failing row can be identified.
        EXPECT_EQ(out.err, c.err) << int(c.kind) << " " << c.path;
    }
}

TEST_F(FsBlockingTest, StatxFillsTheBasicFields) {
    const int fd = ::open(at("f").c_str(), O_CREAT | O_WRONLY, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "hello", 5), 5);
    ::close(fd);
    FsCall call;
    call.kind = FsKind::Statx;
    call.path = at("f");
    const FsOutcome out = run(call);
    // A plain stat of the same file supplies the reference values; the device is compared by
    // rebuilding it from the statx major and minor numbers with makedev.
    struct stat st{};
    ASSERT_EQ(::stat(at("f").c_str(), &st), 0);
    EXPECT_EQ(out.err, 0);
    EXPECT_EQ(out.stx.stx_size, 5u);
    EXPECT_EQ(out.stx.stx_mode, st.st_mode);
    EXPECT_EQ(out.stx.stx_ino, st.st_ino);
    EXPECT_EQ(makedev(out.stx.stx_dev_major, out.stx.stx_dev_minor), st.st_dev);
}

TEST_F(FsBlockingTest, MakedirsMakesTheMissingLevelsAndNamesTheOneThatFailed) {
    // levels below the root: the directory first, then each parent.
    struct Case {
        // Full paths from the directory to create up to its topmost parent below the root.
        std::vector<std::string> levels;
        // dot[i] is true where levels[i] ends in "."; in these rows it has one entry fewer than
        // levels.
        std::vector<bool> dot;
        bool exist_ok;
        int err;
        // The index into levels that res must report when err is nonzero.
        int32_t failed;
        std::vector<std::string> made;
    };
    ASSERT_EQ(::mkdir(at("d").c_str(), 0755), 0);
    const int fd = ::open(at("f").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // In the ENOTDIR row, f is a regular file, so creating f/x fails and res names level 1. The
    // EEXIST row with exist_ok shows that exist_ok tolerates only an existing directory. The rows
    // with "." show that a "." level is not made on its own: only g and g/h, or k and k/l, appear.
    const Case cases[] = {
        {{"a/b/c", "a/b", "a"}, {false, false}, false, 0, 0, {"a", "a/b", "a/b/c"}},
        {{"d"}, {}, false, EEXIST, 0, {}},
        {{"d"}, {}, true, 0, 0, {}},
        {{"f"}, {}, true, EEXIST, 0, {}},  // a file is not an existing directory
        {{"f/x/y", "f/x", "f"}, {false, false}, false, ENOTDIR, 1, {}},
        {{"g/./h", "g/.", "g"}, {false, true}, false, 0, 0, {"g", "g/h"}},
        {{"k/l/.", "k/l", "k"}, {true, false}, false, 0, 0, {"k", "k/l"}},
    };
    for (const Case& c : cases) {
        FsCall call;
        call.kind = FsKind::Makedirs;
        for (const std::string& level : c.levels) call.levels.push_back(at(level));
        call.dot = c.dot;
        // For Makedirs, flags carries exist_ok as 1 or 0.
        call.flags = c.exist_ok ? 1 : 0;
        call.mode = 0750;
        const FsOutcome out = run(call);
        EXPECT_EQ(out.err, c.err) << c.levels[0];
        if (out.err != 0) {
            // res is compared only when the call failed.
            EXPECT_EQ(out.res, c.failed) << c.levels[0];
        }
        for (const std::string& made : c.made) {
            struct stat st{};
            EXPECT_EQ(::stat(at(made).c_str(), &st), 0) << made;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
        }
    }
    // The mode goes to the last level only (the umask aside).
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat top{}, last{};
    ASSERT_EQ(::stat(at("a").c_str(), &top), 0);
    ASSERT_EQ(::stat(at("a/b/c").c_str(), &last), 0);
    // Intermediate levels get 0777 and only the last level gets the requested 0750. With a umask
    // of 022, for example, that gives 0755 and 0750.
    EXPECT_EQ(top.st_mode & 07777, 0777 & ~mask);
    EXPECT_EQ(last.st_mode & 07777, 0750 & ~mask);
}

}  // namespace
}  // namespace velorunda
