/*
 * Checks that replacing a file is all or nothing: a successful write gives the new bytes and mode,
 * and a failed one leaves the old file as it was. The failures are real ones, brought about by a
 * folder at the target path, a missing folder, a folder without write permission and a file size
 * limit. After them the tests also list the folder, because a leftover temporary file would not
 * show in the target itself. Reading a whole file is covered at the end.
 */
#include "config/AtomicFile.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The names in a folder, to show that no temporary file stays behind.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // A directory iterator gives names in no fixed order, so they are sorted before a comparison.
    std::sort(names.begin(), names.end());
    return names;
}

mode_t permissionsOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
    return st.st_mode & 07777;
}

TEST(AtomicFile, ReplacesTheFileWithTheGivenMode) {
    TempDir dir;
    std::string path = dir / "data.txt";
    writeFile(path, "old contents that are longer than the new ones");

    ASSERT_TRUE(writeFileAtomically(path, "new", 0640));
    EXPECT_EQ(fileContents(path), "new");
    EXPECT_EQ(permissionsOf(path), 0640u);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"data.txt"});

    // The explicit length keeps the zero byte in the string; a write that treated the bytes as a C
    // string would stop after "a". Without a mode argument the file gets 0644.
    ASSERT_TRUE(writeFileAtomically(dir / "fresh.txt", std::string("a\0b", 3)));
    EXPECT_EQ(fileContents(dir / "fresh.txt"), std::string("a\0b", 3));
    EXPECT_EQ(permissionsOf(dir / "fresh.txt"), 0644u);
}

TEST(AtomicFile, PathThatIsAFolderFailsAndLeavesNothing) {
    TempDir dir;
    std::string target = dir / "folder";
    std::filesystem::create_directory(target);
    writeFile(dir / "folder/inside.txt", "kept");

    // Cleared first, so that a nonzero value afterwards comes from the call under test.
    errno = 0;
    EXPECT_FALSE(writeFileAtomically(target, "bytes"));
    EXPECT_NE(errno, 0);
    EXPECT_TRUE(std::filesystem::is_directory(target));
    EXPECT_EQ(fileContents(dir / "folder/inside.txt"), "kept");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"folder"});
}

TEST(AtomicFile, MissingFolderFails) {
    TempDir dir;
    errno = 0;
    EXPECT_FALSE(writeFileAtomically(dir / "missing/data.txt", "bytes"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST(AtomicFile, UnwritableFolderLeavesTheOldFile) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "folder permissions do not bind the super-user";
    TempDir dir;
    std::string folder = dir / "locked";
    std::filesystem::create_directory(folder);
    std::string path = folder + "/data.txt";
    writeFile(path, "old");
    // The folder can be read but takes no new names. data.txt itself stays writable, so a write in
    // place would succeed here and fail the test.
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);

    EXPECT_FALSE(writeFileAtomically(path, "new"));
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(fileContents(path), "old");
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"data.txt"});
    ::chmod(folder.c_str(), 0755);
}

TEST(AtomicFile, FailedWriteLeavesTheOldFile) {
    TempDir dir;
    std::string path = dir / "data.txt";
    writeFile(path, "old");

    // A file size limit makes the write fail part-way, as a full disk would.
    struct sigaction ignore {};
    struct sigaction previous {};
    // Passing the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
    // write fail with EFBIG instead.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit limit = saved;
    // Only the soft limit is lowered, so the saved one can be restored without privileges.
    limit.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    bool written = writeFileAtomically(path, std::string(4096, 'n'));
    // Kept at once, because the calls that restore the limit and the signal may change errno. The
    // checks wait as well: the limit covers whatever files this process writes, test output
    // included.
    int error = errno;
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_FALSE(written);
    EXPECT_EQ(error, EFBIG);
    EXPECT_EQ(fileContents(path), "old");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"data.txt"});
}

TEST(AtomicFile, ReadWholeFile) {
    TempDir dir;
    std::string bytes;
    EXPECT_FALSE(readWholeFile(dir / "missing", bytes));
    EXPECT_FALSE(readWholeFile(dir.path(), bytes)); // a folder cannot be read

    std::string big(200000, 'x');
    // A zero byte far inside the file shows that reading goes by length and not up to a
    // terminator.
    big[123456] = '\0';
    writeFile(dir / "big", big);
    // The old text must be replaced, not added to.
    bytes = "previous";
    ASSERT_TRUE(readWholeFile(dir / "big", bytes));
    EXPECT_EQ(bytes, big);
}

} // namespace
