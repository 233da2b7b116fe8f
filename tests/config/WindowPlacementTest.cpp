/*
 * Checks how the window's placement is stored in and read from the profile, a varnel.ini in a
 * temporary folder that each test has to itself. A save has to leave the other sections and
 * comments standing, and a load has to tell an absent value from a present one. The last test runs
 * settings saves and placement saves against the same file from two threads.
 */
#include "config/WindowPlacement.h"
#include "config/ProfileFile.h"
#include "config/ServerConfig.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

class WindowPlacementTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir / "varnel.ini";
};

TEST_F(WindowPlacementTest, RoundTripsAndKeepsTheRestOfTheProfile) {
    writeFile(path, "; note\n[ServerConfig]\nport=5600\n[WinPos]\nleft=1\n");
    WindowPlacement placement{-40, -8, 600, 480, WindowPlacement::kMinimized};
    ASSERT_TRUE(saveWindowPlacement(path, placement));
    EXPECT_EQ(loadWindowPlacement(path), placement);
    std::string text = fileContents(path);
    EXPECT_NE(text.find("; note"), std::string::npos);
    EXPECT_NE(text.find("port=5600"), std::string::npos);
}

TEST_F(WindowPlacementTest, MissingKeysStayEmpty) {
    // No file exists at this point, so a profile that cannot be read also gives a placement with
    // every value empty.
    EXPECT_EQ(loadWindowPlacement(path), WindowPlacement{});
    writeFile(path, "[WinPos]\ntop=12\nshowCmd=x\n");
    WindowPlacement expected;
    expected.top = 12;
    // A value that is no number loads as 0 and not as empty; only keys that are absent stay empty.
    expected.showCmd = 0;
    EXPECT_EQ(loadWindowPlacement(path), expected);
}

// The settings and the placement are saved from different threads into one profile; neither
// save may bring back what the other has just replaced.
TEST_F(WindowPlacementTest, ConcurrentProfileWritersNeverUndoEachOther) {
    ServerConfig config;
    config.profilePath = path;
    config.loginMessagePath = dir / "login_pm.txt";
    config.rateTablePath = dir / "rate.conf";
    constexpr int kRounds = 60;
    std::atomic<bool> settingsLost{false}, placementLost{false};
    std::thread settings([&] {
        for (int i = 1; i <= kRounds; ++i) {
            config.maxUsers = static_cast<uint32_t>(i);
            config.save();
            // This thread alone changes max_users, so a fresh read that differs from i means the
            // placement save wrote back an older copy of the file.
            ProfileFile profile(path);
            profile.load();
            if (profile.getInt("ServerConfig", "max_users", 0) != static_cast<uint32_t>(i))
                settingsLost = true;
        }
    });
    std::thread placement([&] {
        for (int i = 1; i <= kRounds; ++i) {
            WindowPlacement p;
            p.left = i;
            saveWindowPlacement(path, p);
            if (loadWindowPlacement(path).left != i)
                placementLost = true;
        }
    });
    settings.join();
    placement.join();
    EXPECT_FALSE(settingsLost);
    EXPECT_FALSE(placementLost);
    EXPECT_EQ(loadWindowPlacement(path).left, kRounds);
    ProfileFile profile(path);
    ASSERT_TRUE(profile.load());
    EXPECT_EQ(profile.getInt("ServerConfig", "max_users", 0), static_cast<uint32_t>(kRounds));
}

} // namespace
