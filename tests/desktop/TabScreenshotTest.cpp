// Under a real X server (xvfb-run), each tab of the window with Japanese texts, saved as a
// picture for a person to look at: the CJK font must render, not empty boxes.
#include "CTabPg1.h"
#include "CvarnelApp.h"
#include "WindowFixture.h"
#include "storage/Log.h"

#include <QApplication>
#include <QDir>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

namespace {

TEST(TabScreenshotTest, EveryTabRendersItsJapaneseTexts) {
    WindowFixture f("name=" + cp932("日本語のサーバー") + "\nlogin_pm_check=1\n");
    writeFile(f.dir / "data/Agreement.txt", cp932("ようこそ。\r利用規約をお読みください。\r"));
    writeFile(f.dir / "data/MessageBoard.txt", cp932("お知らせ：新しいファイルを追加しました。\r"));
    writeFile(f.dir / "data/ban_list.txt", "192.168.0.(.*)\r");
    writeFile(f.dir / "data/rate.conf", cp932("ゲスト:3\r"));
    writeFile(f.dir / "data/login_pm.txt", cp932("ようこそ、Varnel へ！\r"));
    f.open();
    logServer("info", cp932("日本語のログ行"));

    const QString folder = QStringLiteral(VARNEL_ARTIFACT_DIR);
    ASSERT_TRUE(QDir().mkpath(folder));
    auto* tabs = f.window->findChild<QTabWidget*>(controlName(1002));
    for (int i = 0; i < tabs->count(); ++i) {
        f.showTab(i);
        f.window->logPage()->takeLines();
        QTest::qWait(50);
        const QString path = folder + QStringLiteral("/tab-%1.png").arg(i);
        EXPECT_TRUE(f.window->grab().save(path)) << path.toStdString();
    }
    f.quit();
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setFont(CvarnelApp::windowFont());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
