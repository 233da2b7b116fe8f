#include "storage/AtomicFile.h"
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
    std::sort(names.begin(), names.end());
    return names;
}

mode_t permissionsOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(AtomicFile, ReplacesTheFileAndKeepsItsMode) {
    TempDir dir;
    std::string path = dir / "data.txt";
    writeFile(path, "old contents that are longer than the new ones");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

    // The operator's 0600 survives a rewrite that would give a new file 0640.
    ASSERT_TRUE(writeFileAtomically(path, "new", 0640));
    EXPECT_EQ(fileContents(path), "new");
    EXPECT_EQ(permissionsOf(path), 0600u);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"data.txt"});
}

TEST(AtomicFile, NewFileGetsTheModeWithoutExecuteBits) {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    TempDir dir;
    struct Case {
        const char* name;
        mode_t asked;
        mode_t got; // before the file-creation mask
    } cases[] = {{"default", 0644, 0644}, {"everything", 0777, 0666}, {"group", 0770, 0660}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFileAtomically(dir / c.name, std::string("a\0b", 3), c.asked));
        EXPECT_EQ(fileContents(dir / c.name), std::string("a\0b", 3));
        EXPECT_EQ(permissionsOf(dir / c.name), c.got & ~mask);
    }
}

TEST(AtomicFile, RefusalForTestingFailsLikeAnUnwritableFolder) {
    TempDir dir;
    std::string path = dir / "data.txt";
    writeFile(path, "old");
    setAtomicWriteRefusalForTesting([&](const std::string& p) { return p == path; });
    errno = 0;
    EXPECT_FALSE(writeFileAtomically(path, "new"));
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(writeFileAtomically(dir / "other.txt", "other"));
    setAtomicWriteRefusalForTesting(nullptr);
    EXPECT_EQ(fileContents(path), "old");
}

TEST(AtomicFile, PathThatIsAFolderFailsAndLeavesNothing) {
    TempDir dir;
    std::string target = dir / "folder";
    std::filesystem::create_directory(target);
    writeFile(dir / "folder/inside.txt", "kept");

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
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit limit = saved;
    limit.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    bool written = writeFileAtomically(path, std::string(4096, 'n'));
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
    big[123456] = '\0';
    writeFile(dir / "big", big);
    bytes = "previous";
    ASSERT_TRUE(readWholeFile(dir / "big", bytes));
    EXPECT_EQ(bytes, big);
}

} // namespace
