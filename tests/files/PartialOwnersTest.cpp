// Who started a partial file: kept with the file where the file system allows, else remembered
// by the running server only.
#include "files/PartialOwners.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(PartialOwnersTest, TheOwnerOutlivesTheServerOnlyWhereTheFileCanKeepIt) {
    TempDir dir;
    const std::string plain = dir / "plain.hpf";
    writeFile(plain, "");
    // User attributes are kept for plain files and folders only: a pipe stands in for a file
    // system that keeps none.
    const std::string pipe = dir / "pipe.hpf";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::string path;
        bool keptAcrossRestart;
    } cases[] = {
        {"a plain file", plain, true},
        {"a file without user attributes", pipe, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int handle = ::open(c.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(handle, 0);
        PartialOwners owners;
        EXPECT_EQ(owners.ownerOf(handle), std::nullopt) << "nobody's before a claim";
        owners.claim(handle, "alice");
        EXPECT_EQ(owners.ownerOf(handle), "alice");
        PartialOwners restarted;
        EXPECT_EQ(restarted.ownerOf(handle),
                  c.keptAcrossRestart ? std::optional<std::string>("alice") : std::nullopt);
        owners.release(handle);
        EXPECT_EQ(owners.ownerOf(handle), std::nullopt);
        EXPECT_EQ(restarted.ownerOf(handle), std::nullopt);
        ::close(handle);
    }
}

} // namespace
