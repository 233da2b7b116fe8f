#include "ServerLink.h"

#include "server/HLServer.h"
#include "storage/AtomicFile.h"
#include "support/ServerFixture.h"
#include "support/ServerProcess.h"

#include <gtest/gtest.h>

namespace {

class ServerLinkTest : public ::testing::Test {
protected:
    void TearDown() override { setAtomicWriteRefusalForTesting(nullptr); }

    ServerFixture f;
    std::string board() {
        std::string text;
        f.onServer([&](HLServer& server) { text = server.board().text(); });
        return text;
    }
};

TEST_F(ServerLinkTest, BoardSaveReplacesOnlyTheBoardItExpects) {
    f.start();
    ServerLink link(f.dir() / "data/varnel.ini");
    f.onServer([](HLServer& server) { server.board().setText("a post\r"); });
    std::string current;
    EXPECT_EQ(link.saveBoard("mine\r", "", current), ServerLink::BoardSave::Changed);
    EXPECT_EQ(current, "a post\r");
    EXPECT_EQ(board(), "a post\r");

    EXPECT_EQ(link.saveBoard("mine\r", current, current), ServerLink::BoardSave::Saved);
    EXPECT_EQ(board(), "mine\r");
    EXPECT_EQ(fileContents(f.dir() / "data/MessageBoard.txt"), "mine\r");

    setAtomicWriteRefusalForTesting([](const std::string&) { return true; });
    EXPECT_EQ(link.saveBoard("lost\r", "mine\r", current), ServerLink::BoardSave::Failed);
    EXPECT_EQ(board(), "mine\r");
    EXPECT_EQ(fileContents(f.dir() / "data/MessageBoard.txt"), "mine\r");
}

TEST_F(ServerLinkTest, WithoutAServerTheFilesAreReadAndWritten) {
    // The window's copy names its files relative to the working folder, as the program runs.
    TempDir dir;
    prepareWorkingFolder(dir.path());
    CurrentFolder inFolder(dir.path());
    writeFile("data/MessageBoard.txt", "old\r\npost");
    ServerLink link("data/varnel.ini");

    EXPECT_EQ(link.boardText(), "old\rpost");
    std::string current;
    EXPECT_EQ(link.saveBoard("new\r", "", current), ServerLink::BoardSave::Saved);
    EXPECT_EQ(fileContents("data/MessageBoard.txt"), "new\r");

    EXPECT_TRUE(link.setBanListText("10.0.0.*"));
    EXPECT_EQ(fileContents("data/ban_list.txt"), "10.0.0.(.*)");
    EXPECT_EQ(link.banListText(), "10.0.0.*");

    EXPECT_TRUE(link.changeSettings([](ServerConfig& c) { c.name = "offline"; }));
    ServerConfig saved;
    saved.load();
    EXPECT_EQ(saved.name, "offline");
    EXPECT_EQ(link.settings().name, "offline");
}

} // namespace
