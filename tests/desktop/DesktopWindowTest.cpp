/*
 * Drives the desktop window through its widgets and checks what reaches the profile, the data
 * files, the running server and connected clients. Most tests show a tab, retype a field, press a
 * button by its numeric id and compare the results. WindowFixture supplies the window and a
 * prompter that records each message; a question counts as cancelled unless an answer was queued
 * beforehand. The DesktopProgramTest cases run the program as a separate process and end it with a
 * signal. The main function at the end sets up the QApplication that the widgets need before the
 * tests run.
 */
#include "CTabPage2.h"
#include "CTabPage3.h"
#include "CTabPage4.h"
#include "CTabPage5.h"
#include "CTabPage6.h"
#include "CTabPage7.h"
#include "CTabPg1.h"
#include "CvarnelApp.h"
#include "WindowFixture.h"
#include "config/ProfileFile.h"
#include "config/WindowPlacement.h"
#include "protocol/HLProtocol.h"
#include "server/HLServer.h"
#include "server/ServerMain.h"
#include "storage/AtomicFile.h"
#include "storage/Log.h"
#include "support/HttpClient.h"
#include "support/ServerProcess.h"
#include "support/TestClient.h"

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <QUrl>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

namespace {

const QString k501 =
    QStringLiteral("ポート番号が変更されました。Varnelを再起動しなければ設定は反映されません。");
const QString k500 = QStringLiteral("終了してもよろしいですか？");

using Settings = CTabPage2;
using Automatic = CTabPage7;

// Ids are not unique across pages: 1021 is a check box on both the settings and the automatic
// page. The page type is therefore part of each lookup.
QLineEdit* field(WindowFixture& f, int id) {
    return f.control<QLineEdit, Settings>(id);
}

// click() runs the button's handler before it returns, so the tests check files and server state
// on the next line without waiting. On a disabled button it does nothing.
void press(QWidget* page, int id) {
    page->findChild<QPushButton*>(controlName(id))->click();
}

void apply(WindowFixture& f) {
    press(f.page<Settings>(), 1);
}

// The news board as a reader gets it (the server sends at most its first 32000 bytes).
std::string readBoard(TestClient& client) {
    // The counter lives on between calls, so each request has its own number (the first is 101)
    // and a late reply to an earlier request is not taken for this one.
    static uint32_t task = 100;
    HLPacket request(TranGetNews, ++task);
    EXPECT_TRUE(client.send(request));
    // Replies to other requests are read and passed over; the loop ends without a match once
    // waitFor gives nothing more.
    for (auto reply = client.waitFor(0); reply; reply = client.waitFor(0)) {
        if (reply->packet.taskNumber() == task)
            return reply->text(FieldData).value_or("<no field>");
    }
    return "<no reply>";
}

// The window opened on a running server, for the tests that only edit.
class DesktopWindowTest : public ::testing::Test {
protected:
    explicit DesktopWindowTest(const std::string& profileExtra = "") : f(profileExtra) {}
    // The window opens here and not in the constructor, so that a derived fixture can first put
    // files in place, as BoardTest does. Extra profile lines have to go through the constructor.
    void SetUp() override { f.open(); }
    // The refusal hook is global and would outlast the test that set it, making writes fail in
    // later tests.
    void TearDown() override { setAtomicWriteRefusalForTesting(nullptr); }

    WindowFixture f;
};

TEST_F(DesktopWindowTest, ShowsTheServerNameInTheTitleAndTheTabsInTheirOrder) {
    EXPECT_EQ(f.window->windowTitle(), QStringLiteral("Varnel - Varnel"));
    auto* tabs = f.window->findChild<QTabWidget*>(controlName(1002));
    QStringList titles;
    for (int i = 0; i < tabs->count(); ++i)
        titles << tabs->tabText(i);
    EXPECT_EQ(titles, (QStringList{"ログ", "設定", "アグリーメント", "ニュース", "BAN設定",
                                   "レート設定", "自動処理設定"}));
    EXPECT_EQ(tabs->currentIndex(), 0);
}

class ApplyTest : public DesktopWindowTest {
protected:
    // The first two lines land in [ServerConfig], which the fixture's profile has already begun;
    // [Other] then opens a second section that a save has to carry over.
    ApplyTest()
        : DesktopWindowTest("; the operator's note\nmax_upload_speed=10000\n"
                            "[Other]\nkept=yes\n; closing comment\n") {}
};

TEST_F(ApplyTest, WritesEveryKeyAndKeepsOtherSectionsAndComments) {
    f.showTab(1);
    retype(field(f, 1019), QStringLiteral("日本語のサーバー"));
    retype(field(f, 1006), "77");
    retype(field(f, 1010), "16");
    f.control<QCheckBox, Settings>(1021)->click();
    apply(f);

    ProfileFile profile("data/varnel.ini");
    ASSERT_TRUE(profile.load());
    // The default "<absent>" tells a missing key from one that was saved with an empty value,
    // which is allowed.
    for (const char* key : {"port",
                            "name",
                            "description",
                            "version",
                            "user_id",
                            "group_id",
                            "max_download",
                            "max_upload",
                            "max_users",
                            "max_client_per_addr",
                            "files_path",
                            "log_path",
                            "news_path",
                            "news_dir_path",
                            "agree_path",
                            "account_dir_path",
                            "socks_detect",
                            "idle_time",
                            "ban_time",
                            "max_upload_speed",
                            "max_download_speed",
                            "use_rate",
                            "greeting_check",
                            "up_chat_check",
                            "tracker_count",
                            "command_check",
                            "guest_command_check",
                            "login_pm_check",
                            "guest_pm_check",
                            "up_news_check"})
        EXPECT_NE(profile.getString("ServerConfig", key, "<absent>"), "<absent>") << key;
    EXPECT_EQ(profile.getString("ServerConfig", "name", ""), cp932("日本語のサーバー"));
    EXPECT_EQ(profile.getInt("ServerConfig", "max_users", 0), 77u);
    EXPECT_EQ(profile.getInt("ServerConfig", "greeting_check", 0), 1u);
    // 16 KB/sec is stored in bits per second; the speed nobody touched keeps its odd value.
    EXPECT_EQ(profile.getInt("ServerConfig", "max_download_speed", 0), 131072u);
    // One KB/sec is 8192 bits per second, and 10000 / 8192 is about 1.2. No whole number in the
    // field could give 10000 back, so a save that converted the shown text would alter this value.
    EXPECT_EQ(profile.getInt("ServerConfig", "max_upload_speed", 0), 10000u);
    EXPECT_EQ(profile.getString("Other", "kept", ""), "yes");
    EXPECT_NE(f.profile().find("; the operator's note"), std::string::npos);
    EXPECT_NE(f.profile().find("; closing comment"), std::string::npos);

    ServerConfig running = f.runningConfig();
    EXPECT_EQ(running.name, cp932("日本語のサーバー"));
    EXPECT_EQ(running.maxDownloadSpeed, 131072u);
    EXPECT_EQ(field(f, 1010)->text(), "16");
    EXPECT_EQ(f.window->windowTitle(), QStringLiteral("Varnel - 日本語のサーバー"));
    EXPECT_TRUE(f.prompter.prompts.empty());
}

TEST_F(ApplyTest, TrackerTextBecomesTheTrackerList) {
    struct Case {
        const char* text;
        std::vector<TrackerEntry> expected;
    } cases[] = {
        {"127.0.0.2:secret\n127.0.0.3\n \n\n127.0.0.4:p:extra",
         {{"127.0.0.2", "secret"}, {"127.0.0.3", ""}, {"127.0.0.4", "p"}}},
        {" ", {}},
        {"", {}},
    };
    f.showTab(1);
    // The order of the cases matters: the blank text follows a list of three, so it also shows
    // that old entries do not linger in the server or in the profile.
    for (const Case& c : cases) {
        auto* trackers = f.control<QPlainTextEdit, Settings>(1018);
        retype(trackers, QString::fromUtf8(c.text));
        apply(f);
        EXPECT_EQ(f.runningConfig().trackers, c.expected) << c.text;
        // A fresh configuration read from the profile shows that the list was saved, and not just
        // handed to the running server.
        ServerConfig saved;
        saved.load();
        EXPECT_EQ(saved.trackers, c.expected) << c.text;
    }
}

TEST_F(ApplyTest, RefusesWhatDoesNotFitAndChangesNothing) {
    // A port has to lie in 1 to 65535. 4294967296 is 2^32, one more than 32 bits hold, and 524288
    // KB/sec reaches the same number once converted: 524288 * 8192 = 2^32.
    struct Case {
        int id;
        const char* typed;
    } cases[] = {
        {1007, "70000"},      {1007, "0"},      {1007, ""},
        {1006, "4294967296"}, {1010, "524288"}, {1019, "한국"}, // no CP932 form
    };
    f.showTab(1);
    const std::string before = f.profile();
    for (const Case& c : cases) {
        // Emptied for each case, so that the count of one below belongs to this case alone.
        f.prompter.prompts.clear();
        retype(field(f, c.id), QString::fromUtf8(c.typed));
        apply(f);
        ASSERT_EQ(f.prompter.prompts.size(), 1u) << c.id << " " << c.typed;
        EXPECT_EQ(f.prompter.prompts[0].icon, QMessageBox::Warning);
        // If the server's lock were held while a message is open, everything that needs the lock
        // would wait until the operator answers.
        EXPECT_TRUE(f.prompter.prompts[0].serverLockFree);
        EXPECT_EQ(f.profile(), before) << c.typed;
        EXPECT_EQ(f.runningConfig().port, f.port);
        press(f.page<Settings>(), 2); // cancel the edit for the next case
    }
}

TEST_F(DesktopWindowTest, PortChangeIsToldOnceWithTheServerLockFree) {
    f.showTab(1);
    retype(field(f, 1007), QString::number(f.port + 10));
    apply(f);
    ASSERT_EQ(f.prompter.prompts.size(), 1u);
    EXPECT_EQ(f.prompter.prompts[0].text, k501);
    EXPECT_EQ(f.prompter.prompts[0].icon, QMessageBox::Information);
    EXPECT_TRUE(f.prompter.prompts[0].serverLockFree);
    // The message depends on the configured port, not on the one being listened on. After this
    // first apply the configuration already holds port + 10, so applying the same text again finds
    // no change.
    EXPECT_EQ(f.runningConfig().port, f.port + 10);
    // The listener stays where it is until the next start.
    TestClient client;
    EXPECT_TRUE(client.connect(f.port) && client.handshake());

    apply(f); // the same port again: nothing to tell
    EXPECT_EQ(f.prompter.prompts.size(), 1u);
}

TEST_F(DesktopWindowTest, CancelReloadAndTabChangeDropEdits) {
    f.showTab(1);
    QLineEdit* name = field(f, 1019);
    retype(name, "edited");
    press(f.page<Settings>(), 2);
    EXPECT_EQ(name->text(), "Varnel");

    // Leaving a tab and coming back fills the page from the saved settings again, so text that was
    // never applied is gone.
    retype(name, "edited");
    f.showTab(0);
    f.showTab(1);
    EXPECT_EQ(name->text(), "Varnel");

    f.showTab(6);
    auto* message = f.control<QPlainTextEdit, Automatic>(1027);
    retype(message, "edited");
    press(f.page<Automatic>(), 1029);
    EXPECT_EQ(message->toPlainText(), "Welcome...");

    f.showTab(2);
    auto* agreement = f.page<CTabPage3>()->findChild<QPlainTextEdit*>(controlName(1011));
    retype(agreement, "edited");
    press(f.page<CTabPage3>(), 1000);
    EXPECT_EQ(agreement->toPlainText(), "");
    EXPECT_EQ(fileContents("data/varnel.ini").find("edited"), std::string::npos);
}

class EnablingTest : public DesktopWindowTest {
protected:
    EnablingTest() : DesktopWindowTest("command_check=0\nlogin_pm_check=1\n") {}
};

// Button 1022 switches the commands and governs 1021; 1024 switches the login message and governs
// both 1025 and the text 1027. The profile starts with the first off and the second on, so one
// click on each shows enabling as well as disabling.
TEST_F(EnablingTest, GuestChoicesFollowTheirSwitches) {
    f.showTab(6);
    auto check = [&](int id) { return f.control<QCheckBox, Automatic>(id); };
    auto* message = f.control<QPlainTextEdit, Automatic>(1027);
    EXPECT_FALSE(check(1021)->isEnabled());
    EXPECT_TRUE(check(1025)->isEnabled());
    EXPECT_TRUE(message->isEnabled());

    check(1022)->click();
    check(1024)->click();
    EXPECT_TRUE(check(1021)->isEnabled());
    EXPECT_FALSE(check(1025)->isEnabled());
    EXPECT_FALSE(message->isEnabled());

    press(f.page<Automatic>(), 1028); // the automatic page's save applies
    EXPECT_TRUE(f.runningConfig().commandCheck);
    EXPECT_FALSE(f.runningConfig().loginPmCheck);
}

TEST_F(DesktopWindowTest, AgreementSavesCp932BytesWithCarriageReturns) {
    // Written before the tab is shown, because showing it reads the file. "\r\n" and a bare "\n"
    // each count as one line end, and saving turns each of them into a single "\r".
    writeFile("data/Agreement.txt", "one\r\ntwo\nthree");
    f.showTab(2);
    CTabPage3* page = f.page<CTabPage3>();
    auto* text = page->findChild<QPlainTextEdit*>(controlName(1011));
    EXPECT_EQ(text->toPlainText(), "one\ntwo\nthree");
    press(page, 1012); // unedited: exactly the bytes shown
    EXPECT_EQ(fileContents("data/Agreement.txt"), "one\rtwo\rthree");

    retype(text, QStringLiteral("ようこそ\n規約"));
    press(page, 1012);
    EXPECT_EQ(fileContents("data/Agreement.txt"), cp932("ようこそ\r規約"));

    // Text CP932 cannot hold is refused with a message; the file stays.
    retype(text, QStringLiteral("한"));
    press(page, 1012);
    // Prompts are not cleared in this test, so a count of one also shows that the two earlier
    // saves raised no message.
    ASSERT_EQ(f.prompter.prompts.size(), 1u);
    EXPECT_TRUE(f.prompter.prompts[0].serverLockFree);
    EXPECT_EQ(fileContents("data/Agreement.txt"), cp932("ようこそ\r規約"));
}

TEST_F(DesktopWindowTest, FailedWritesKeepTheOldFileAndThePageAndAreLogged) {
    writeFile("data/Agreement.txt", "old agreement");
    writeFile("data/MessageBoard.txt", "");
    // Returning true refuses the write. Only the agreement and the board are hit, so that other
    // files written the same way are not disturbed.
    setAtomicWriteRefusalForTesting([](const std::string& path) {
        return path.find("Agreement") != std::string::npos ||
               path.find("MessageBoard") != std::string::npos;
    });
    f.showTab(2);
    auto* agreement = f.page<CTabPage3>()->findChild<QPlainTextEdit*>(controlName(1011));
    retype(agreement, "new agreement");
    press(f.page<CTabPage3>(), 1012);
    EXPECT_EQ(fileContents("data/Agreement.txt"), "old agreement");
    // A failed save must not reload the page; the operator's text would be lost, while now it can
    // be saved again.
    EXPECT_EQ(agreement->toPlainText(), "new agreement");
    EXPECT_NE(f.log("error.log").find("TabPage3"), std::string::npos);
    EXPECT_NE(f.log("error.log").find("error saving agreement file: "), std::string::npos);

    f.showTab(3);
    auto* board = f.page<CTabPage4>()->findChild<QPlainTextEdit*>(controlName(1015));
    retype(board, "new board");
    press(f.page<CTabPage4>(), 1014);
    EXPECT_EQ(fileContents("data/MessageBoard.txt"), "");
    EXPECT_EQ(board->toPlainText(), "new board");
    EXPECT_NE(f.log("error.log").find("error saving news file: "), std::string::npos);
    // The running server must keep the old board as well. If it took the new text before the write
    // had succeeded, clients would see a board that is not on disk.
    TestClient reader = f.guest();
    EXPECT_EQ(readBoard(reader), "");
}

class BoardTest : public DesktopWindowTest {
protected:
    // Each entry names its own offset ("post 0", then "post 7", as the first one takes 7 bytes),
    // so a lost or shifted stretch cannot go unnoticed. At 40000 bytes or more the board is longer
    // than what a reader is sent.
    static std::string longBoard() {
        std::string board;
        while (board.size() < 40000)
            board += "post " + std::to_string(board.size()) + "\r";
        return board;
    }
    void SetUp() override {
        // The board has to be on disk before the base class opens the window, so that the server
        // starts with it and the page has something to show.
        writeFile(f.dir / "data/MessageBoard.txt", longBoard());
        DesktopWindowTest::SetUp();
        f.showTab(3);
    }
    QPlainTextEdit* text() { return f.page<CTabPage4>()->findChild<QPlainTextEdit*>("id1015"); }
    void save() { press(f.page<CTabPage4>(), 1014); }
};

TEST_F(BoardTest, ShowsAndSavesTheWholeBoardAndClientsSeeIt) {
    const std::string board = longBoard();
    // The text is plain ASCII and each "\r" is shown as one line break, so characters and bytes
    // agree in number.
    EXPECT_EQ(text()->toPlainText().size(), static_cast<qsizetype>(board.size()));
    save();
    EXPECT_EQ(fileContents("data/MessageBoard.txt"), board);

    text()->moveCursor(QTextCursor::Start);
    typeText(text(), QStringLiteral("お知らせ\n"));
    save();
    // The five typed characters become nine bytes: four Japanese characters of two bytes each in
    // CP932, and one "\r". Counts of characters and bytes differ from here on, and the old board
    // must still follow complete.
    const std::string saved = cp932("お知らせ\r") + board;
    EXPECT_EQ(fileContents("data/MessageBoard.txt"), saved);
    EXPECT_EQ(saved.find('\0'), std::string::npos);
    TestClient reader = f.guest();
    EXPECT_EQ(readBoard(reader), saved.substr(0, 32000));
    EXPECT_TRUE(f.prompter.prompts.empty());
}

TEST_F(BoardTest, ThreadedNewsShowsReadOnlyBelowTheBoard) {
    TestClient poster;
    ASSERT_TRUE(poster.connect(f.port) && poster.handshake());
    ASSERT_TRUE(poster.login("guest", std::nullopt, "", 190));
    HLPacket post(TranPostNewsArticle, 9);
    // The explicit length is needed because the bytes begin with a NUL, at which a string made
    // from the literal alone would end. The 7 is the length of "General"; with the five bytes
    // before the name that makes 12.
    const std::string general = std::string("\0\1\0\0\7General", 12);
    post.addField(FieldNewsPath, general.size(), general.data());
    // The title is a client's text, so its tags have to appear as plain characters in the tree.
    // The two escaped bytes are "é" in UTF-8.
    post.addTextField(FieldNewsTitle, "<b>caf\xC3\xA9</b>");
    post.addTextField(FieldNewsArticleData, "text");
    ASSERT_TRUE(poster.send(post));
    auto reply = poster.waitFor(0);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->packet.errorCode(), 0u) << reply->text(FieldErrorText).value_or("");

    // The page was filled in SetUp, before the article existed; this button makes it read the news
    // again.
    press(f.page<CTabPage4>(), 1013);
    auto* tree = f.page<CTabPage4>()->findChild<QTreeWidget*>("threadedNews");
    ASSERT_TRUE(tree);
    ASSERT_EQ(tree->topLevelItemCount(), 1);
    QTreeWidgetItem* category = tree->topLevelItem(0);
    EXPECT_EQ(category->text(0), QStringLiteral("General"));
    EXPECT_EQ(category->text(1), QStringLiteral("1 件"));
    ASSERT_EQ(category->childCount(), 1);
    EXPECT_EQ(category->child(0)->text(0), QStringLiteral("<b>café</b>"));
    EXPECT_EQ(category->child(0)->text(1), QStringLiteral("guest"));
    EXPECT_TRUE(f.prompter.prompts.empty());
}

TEST_F(BoardTest, PostMadeMeanwhileIsNotReplacedUnasked) {
    TestClient poster = f.guest();
    HLPacket post(TranPostNews, 9);
    post.addTextField(FieldData, "fresh post");
    ASSERT_TRUE(poster.send(post));
    // The reply to the post is not awaited, so the board is polled until the post shows. readBoard
    // passes over that reply, because its own task numbers start above 100 and the post has 9.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return readBoard(poster).find("fresh post") != std::string::npos; }, 3000));

    // The page still holds the board from before the post. Saving it now would wipe out "fresh
    // post", which is why the save has to ask first.
    retype(text(), "operator's board");
    save(); // answered Cancel
    ASSERT_EQ(f.prompter.prompts.size(), 1u);
    EXPECT_EQ(f.prompter.prompts[0].icon, QMessageBox::Question);
    EXPECT_TRUE(f.prompter.prompts[0].serverLockFree);
    EXPECT_NE(readBoard(poster).find("fresh post"), std::string::npos);
    EXPECT_EQ(text()->toPlainText(), "operator's board");

    // One queued answer serves the next prompt, and true means to go ahead. The board is then
    // replaced as a whole, and the post goes with it.
    f.prompter.answers.push_back(true);
    save();
    EXPECT_EQ(readBoard(poster), "operator's board");
    EXPECT_EQ(fileContents("data/MessageBoard.txt"), "operator's board");
}

TEST_F(DesktopWindowTest, BanAndRateSavesTakeEffect) {
    f.showTab(5);
    CTabPage6* rates = f.page<CTabPage6>();
    retype(rates->findChild<QPlainTextEdit*>("id1015"), "bob:3\nann:2");
    // The box takes effect with the same press that saves the rate table, so one button writes
    // both rate.conf and use_rate in the profile.
    rates->findChild<QCheckBox*>("id1020")->click();
    press(rates, 1014);
    EXPECT_EQ(fileContents("data/rate.conf"), "bob:3\rann:2");
    int32_t factor = 0;
    // The factor is read from the running server, which has to know the new table without a
    // restart. It stays 0 if the server cannot be reached, so the check below covers that case
    // too.
    withServer([&](HLServer& server) { factor = server.ratios().rateFactor("bob"); });
    EXPECT_EQ(factor, 3);
    EXPECT_TRUE(f.runningConfig().useRate);
    EXPECT_NE(f.profile().find("use_rate=1"), std::string::npos);

    f.showTab(4);
    CTabPage5* bans = f.page<CTabPage5>();
    retype(bans->findChild<QPlainTextEdit*>("id1015"), "127.0.0.*");
    press(bans, 1014);
    // The file holds a pattern in which the operator's "*" is written as "(.*)". The page turns it
    // back when it is shown again, as the end of this test checks.
    EXPECT_EQ(fileContents("data/ban_list.txt"), "127.0.0.(.*)");
    TestClient banned;
    // The test's own connection comes from the loopback range just banned. Connecting still
    // succeeds at the TCP level; the ban shows in the server closing the connection afterwards.
    ASSERT_TRUE(banned.connect(f.port));
    EXPECT_TRUE(banned.waitClosed());
    f.showTab(0);
    f.showTab(4);
    EXPECT_EQ(bans->findChild<QPlainTextEdit*>("id1015")->toPlainText(), "127.0.0.*");
}

TEST_F(DesktopWindowTest, LogViewShowsLinesOfSeveralThreadsInOrderAndStaysBounded) {
    auto* view = f.window->logPage()->findChild<QPlainTextEdit*>("id1004");
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([t] {
            for (int n = 0; n < 300; ++n)
                logServer("info", "writer " + std::to_string(t) + " line " + std::to_string(n));
        });
    for (auto& writer : writers)
        writer.join();
    // Lines logged by other threads reach the view through takeLines(). Calling it here, after the
    // writers have been joined, brings them in without waiting.
    f.window->logPage()->takeLines();
    // The four writers may be interleaved in any way, but the numbers of each one have to run from
    // 0 to 299 without a gap or a repeat. next[t] is the number expected from writer t.
    int next[4] = {};
    for (const QString& line : view->toPlainText().split('\n')) {
        int at = line.indexOf("writer ");
        // The server logs lines of its own, which do not count here.
        if (at < 0)
            continue;
        QStringList words = line.mid(at).split(' ');
        int t = words[1].toInt();
        EXPECT_EQ(words[3].toInt(), next[t]) << line.toStdString();
        // Counting goes on from the number just seen, so one lost line gives one failure and not
        // one for each line after it.
        next[t] = words[3].toInt() + 1;
    }
    EXPECT_EQ(std::vector<int>(next, next + 4), std::vector<int>(4, 300));
    EXPECT_TRUE(view->toPlainText().startsWith("info\t"));

    for (int n = 0; n < CTabPg1::kMaxLines + 100; ++n)
        logServer("info", "flood " + std::to_string(n));
    // Several calls leave room for the flood to arrive in portions. The numbers start at 0, so the
    // last of kMaxLines + 100 lines is kMaxLines + 99; the oldest lines have to make way for it.
    for (int i = 0; i < 5; ++i)
        f.window->logPage()->takeLines();
    EXPECT_EQ(view->blockCount(), CTabPg1::kMaxLines);
    EXPECT_TRUE(view->toPlainText().endsWith(QString("flood %1").arg(CTabPg1::kMaxLines + 99)));
}

TEST_F(DesktopWindowTest, EnterAndEscapeNeverCloseOrApply) {
    f.showTab(1);
    const std::string before = f.profile();
    QLineEdit* name = field(f, 1019);
    retype(name, "typed");
    // By default a QDialog answers Return in a line edit by pressing its default button, and
    // Escape by closing. Here either would apply a half-typed setting or shut the window by
    // accident.
    QTest::keyClick(name, Qt::Key_Return);
    QTest::keyClick(name, Qt::Key_Enter);
    QTest::keyClick(name, Qt::Key_Escape);
    QTest::keyClick(f.window.get(), Qt::Key_Escape);
    EXPECT_TRUE(f.window->isVisible());
    EXPECT_FALSE(f.window->isStopping());
    EXPECT_TRUE(f.prompter.prompts.empty());
    EXPECT_EQ(f.profile(), before);
    EXPECT_EQ(name->text(), "typed");

    f.showTab(6);
    // This switch governs whether the message field can be typed in. There Return is part of the
    // text and has to make a new line.
    f.control<QCheckBox, Automatic>(1024)->click();
    auto* message = f.control<QPlainTextEdit, Automatic>(1027);
    retype(message, "a\nb");
    EXPECT_EQ(message->toPlainText(), "a\nb");
    EXPECT_EQ(f.profile(), before);
}

TEST_F(DesktopWindowTest, WithoutATrayHidingIsDisabledAndTheMenuFitsTheWindow) {
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "the offscreen platform has none";
    EXPECT_FALSE(f.window->findChild<QPushButton*>("id1001")->isEnabled());
    // Called directly, past the disabled button: the method has to refuse by itself, since without
    // a tray icon there would be nothing to bring a hidden window back with.
    f.window->hideToTray();
    EXPECT_TRUE(f.window->isVisible());

    QStringList shown;
    for (QAction* action : f.window->trayMenu()->actions())
        if (action->isVisible() && !action->isSeparator())
            shown << action->text();
    EXPECT_EQ(shown, (QStringList{"ファイルフォルダを開く(&O)", "トレイに格納(&Y)", "終了(&Q)",
                                  "バージョン情報 varnel(&A)..."}));
}

// What the window hands the desktop to open, caught instead of starting a file browser.
class OpenedFolders : public QObject {
    Q_OBJECT
public:
    // Qt finds the handler by the slot's name, so open has to remain a slot of a Q_OBJECT class.
    // That class is defined in this source file, hence the .moc include at the end.
    OpenedFolders() { QDesktopServices::setUrlHandler("file", this, "open"); }
    // The handler is registered for the whole process and points to this object, so it has to be
    // removed before the object is gone.
    ~OpenedFolders() override { QDesktopServices::unsetUrlHandler("file"); }
    std::vector<std::string> paths;

public slots:
    void open(const QUrl& url) { paths.push_back(url.toLocalFile().toStdString()); }
};

// The action is matched by its full label, with the shortcut letter. If none matches, nothing is
// opened and the caller's comparison of paths fails.
void openFilesFolderFromTheTray(WindowFixture& f) {
    for (QAction* action : f.window->trayMenu()->actions())
        if (action->text() == QStringLiteral("ファイルフォルダを開く(&O)"))
            action->trigger();
}

TEST(TrayTest, OpensTheFilesFolderAnAbsolutePathAsItIsARelativeOneBelowTheWorkingFolder) {
    TempDir shared;
    OpenedFolders opened;
    {
        // The block ends the first window and its server before the second fixture is built.
        WindowFixture f("files_path=" + shared.path() + "/\n");
        f.open();
        openFilesFolderFromTheTray(f);
        EXPECT_EQ(opened.paths, std::vector<std::string>{shared.path() + "/"});
        f.quit();
    }
    opened.paths.clear();
    // The space in the name also has to survive the way through the file URL.
    WindowFixture f("files_path=shared files/\n");
    f.open();
    openFilesFolderFromTheTray(f);
    const std::string working = std::filesystem::current_path().string();
    EXPECT_EQ(opened.paths, std::vector<std::string>{working + "/shared files/"});
    f.quit();
}

TEST_F(DesktopWindowTest, QuitAsksAndOnlyOkStopsTheServer) {
    // The spy has to exist before the window closes; it counts only signals sent after its
    // creation.
    QSignalSpy finished(f.window.get(), &QDialog::finished);
    f.window->requestClose(); // answered Cancel
    ASSERT_EQ(f.prompter.prompts.size(), 1u);
    EXPECT_EQ(f.prompter.prompts[0].text, k500);
    EXPECT_EQ(f.prompter.prompts[0].icon, QMessageBox::Warning);
    // A stop begun by mistake would run in the server's thread, so it is given a moment to show
    // before the checks.
    QTest::qWait(100);
    EXPECT_FALSE(f.window->serverThreadEnded());
    TestClient still;
    EXPECT_TRUE(still.connect(f.port) && still.handshake());

    // Connected before the quit, to show that stopping the server also ends sessions that are
    // still open.
    TestClient connected = f.guest();
    f.quit();
    EXPECT_EQ(finished.count(), 1);
    EXPECT_TRUE(connected.waitClosed());
    TestClient none;
    EXPECT_FALSE(none.connect(f.port));
    // Closing the window saves its placement. The width is compared with the outer frame, so the
    // stored edges include the window's borders.
    WindowPlacement placement = loadWindowPlacement("data/varnel.ini");
    EXPECT_TRUE(placement.left && placement.top && placement.right && placement.bottom);
    EXPECT_EQ(placement.showCmd, WindowPlacement::kNormal);
    EXPECT_EQ(*placement.right - *placement.left, f.window->frameGeometry().width());
}

TEST_F(DesktopWindowTest, AServerThatStoppedOnItsOwnLeavesAWorkingWindow) {
    withServer([](HLServer& server) { server.stop(); }); // as the web shutdown does
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.window->serverThreadEnded(); }, 10000));
    // withServer reports false, without a server to hand over, once the server has ended. The
    // pages have to cope with that and still write their files.
    EXPECT_FALSE(withServer([](HLServer&) {}));

    f.showTab(1);
    retype(field(f, 1019), "after the stop");
    apply(f);
    EXPECT_NE(f.profile().find("name=after the stop"), std::string::npos);
    EXPECT_EQ(f.window->windowTitle(), "Varnel - after the stop");
    f.showTab(3);
    retype(f.page<CTabPage4>()->findChild<QPlainTextEdit*>("id1015"), "offline board");
    press(f.page<CTabPage4>(), 1014);
    EXPECT_EQ(fileContents("data/MessageBoard.txt"), "offline board");

    f.quit();
    // The quit still asks when no server is left to stop. Only the last prompt is looked at,
    // whatever came before it.
    EXPECT_EQ(f.prompter.prompts.back().text, k500);
}

// The program itself: its server answers on the configured port, and the end of the session
// (SIGTERM) closes it as a quit does, after the server has stopped.
TEST(DesktopProgramTest, ServesAndEndsCleanlyOnSigterm) {
    TempDir dir;
    prepareWorkingFolder(dir.path());
    // One free port would not do, as the server also listens next to the configured one; its web
    // page, for example, is on port + 2.
    uint16_t port = freePortBlock();
    writeFile(dir / "data/varnel.ini", "[ServerConfig]\nport=" + std::to_string(port) + "\n");
    ServerProcess program(dir.path(), {}, {"QT_QPA_PLATFORM=offscreen"}, -1, VARNEL_DESKTOP_PATH);
    ASSERT_TRUE(program.waitListening(port));
    TestClient client;
    ASSERT_TRUE(client.connect(port) && client.handshake());
    program.signal();
    EXPECT_EQ(program.wait(), 0);
    EXPECT_TRUE(client.waitClosed());
    // showCmd has a value only if a placement was saved, and the profile written above has none.
    // It therefore shows that the signal led through the window's normal closing.
    EXPECT_TRUE(loadWindowPlacement(dir / "data/varnel.ini").showCmd);
    EXPECT_NE(fileContents(dir / "log/varnel.log").find("Varnel Server started"),
              std::string::npos);
}

// A German locale of the test's own (the machine need not have one), or none when it cannot be
// made. The folder is what LOCPATH must name.
bool makeGermanLocale(const std::string& folder) {
    std::filesystem::create_directories(folder);
    const std::string command =
        "localedef -i de_DE -f UTF-8 '" + folder + "/de_DE.UTF-8' >/dev/null 2>&1";
    // A missing localedef also gives a result other than 0, so the test is then skipped and does
    // not fail.
    return std::system(command.c_str()) == 0;
}

// Under an operator's locale the program's server still writes its numbers and dates as the
// headless server does: "." as the decimal point, English day names.
TEST(DesktopProgramTest, FormatsServerTextsAsTheHeadlessServerUnderAnotherLocale) {
    TempDir dir;
    if (!makeGermanLocale(dir / "locale"))
        GTEST_SKIP() << "no de_DE.UTF-8 locale could be generated here (localedef and the "
                        "locale sources are needed)";
    prepareWorkingFolder(dir.path());
    const uint16_t port = freePortBlock();
    // The client below logs in as a guest, and guests may use chat commands only with both
    // switches on.
    writeFile(dir / "data/varnel.ini", "[ServerConfig]\nport=" + std::to_string(port) +
                                           "\ncommand_check=1\nguest_command_check=1\n");
    // With LOCPATH set, the C library's newlocale keeps the search path it builds; a system
    // library calls it while loading. That is no leak of the program's: LeakSanitizer is told
    // (the frame is "__argz_add_sep" or "argz_add_sep", as the C library's symbols name it).
    writeFile(dir / "lsan.supp", "leak:argz_add_sep\n");
    ServerProcess program(dir.path(), {},
                          {"QT_QPA_PLATFORM=offscreen", "LOCPATH=" + (dir / "locale"),
                           "LANG=de_DE.UTF-8", "LC_ALL=de_DE.UTF-8",
                           "LSAN_OPTIONS=suppressions=" + (dir / "lsan.supp")},
                          -1, VARNEL_DESKTOP_PATH);
    ASSERT_TRUE(program.waitListening(port));
    const uint16_t web = static_cast<uint16_t>(port + 2);
    ASSERT_TRUE(program.waitListening(web));

    TestClient client;
    ASSERT_TRUE(client.connect(port) && client.handshake());
    ASSERT_TRUE(client.login("guest", std::nullopt));
    HLPacket line(TranChatSend);
    line.addTextField(FieldData, "/df");
    ASSERT_TRUE(client.send(line));
    auto answer = client.waitFor(TranChatMessage);
    ASSERT_TRUE(answer);
    const std::string free = answer->text(FieldData).value_or("");
    // A digit, a point, a digit and then the unit, as in "12.3Gb". With the German decimal sign
    // this would read "12,3Gb", which neither this pattern nor the check for commas lets through.
    EXPECT_TRUE(std::regex_search(free, std::regex("[0-9]\\.[0-9](Kb|Mb|Gb)"))) << free;
    EXPECT_EQ(free.find(','), std::string::npos) << free;

    HttpResponse index = httpExchange(web, HttpRequest::get("/").as("admin", "qorvu"));
    EXPECT_EQ(index.status, 200);
    // German day names such as "Montag" do not end in "day", so a date formatted under the
    // operator's locale cannot match.
    EXPECT_TRUE(std::regex_search(
        index.body,
        std::regex("time is  (Mon|Tues|Wednes|Thurs|Fri|Satur|Sun)day [0-9]{2}/[0-9]{2}/")))
        << index.body;

    program.signal();
    EXPECT_EQ(program.wait(), 0);
}

} // namespace

int main(int argc, char** argv) {
    // Qt reads the platform when the QApplication is constructed, so the variable has to be set
    // before that. A platform chosen by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The widgets get the same font as in the program, so that the tests see the layout the
    // program has.
    app.setFont(CvarnelApp::windowFont());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "DesktopWindowTest.moc"
