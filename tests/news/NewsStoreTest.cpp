// The store on its own: what a first start makes, what survives a reopen, what the schema
// version guards, and the tree the pages show.
#include "news/NewsStore.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <string>

namespace {

const NewsText kGeneral{"General", "General"};

// A parent of 0 starts a thread. The fixed time lets a test compare what it reads back exactly.
NewsPost postOf(const std::string& title, uint32_t parent = 0) {
    NewsPost p;
    p.parent = parent;
    p.title = {title, title};
    p.poster = {"op", "op"};
    p.body = {"body", "body"};
    p.when = 1700000000;
    return p;
}

// Runs one SQL statement on the file behind the store's back.
void runSql(const std::string& file, const char* sql) {
    // The ASSERT below needs a function returning void and leaves only this helper: a test that
    // calls it goes on after a failed open.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

class NewsStoreTest : public ::testing::Test {
protected:
    // dir must stay declared before file, whose initializer uses it: members are initialized in
    // the order of their declaration.
    TempDir dir;
    std::string file = dir / "news.sqlite3";
};

TEST_F(NewsStoreTest, AFirstStartMakesOneCategoryAndAReopenKeepsEverything) {
    {
        NewsStore store(file, {}, kGeneral);
        uint32_t id = 0;
        ASSERT_EQ(store.post({"General"}, false, postOf("one"), id), NewsResult::Done);
        // postOf() copies the first id into the new post before store.post() runs, so the same
        // variable can give the parent and then receive the reply's own id.
        ASSERT_EQ(store.post({"General"}, true, postOf("two", id), id), NewsResult::Done);
        ASSERT_EQ(store.create({}, true, NewsItemKind::Bundle, {"B", "B"}, true), NewsResult::Done);
        ASSERT_EQ(store.create({"B"}, true, NewsItemKind::Category, {"C", "C"}, true),
                  NewsResult::Done);
    }
    // Another first category name does not add one to an existing database.
    NewsStore store(file, {}, NewsText{"Other", "Other"});
    // The argument bounds the articles given for each category: 10 leaves room for both here,
    // while tree(1) below yields one of the two.
    auto tree = store.tree(10);
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree[0].name, "General");
    EXPECT_EQ(tree[0].kind, NewsItemKind::Category);
    EXPECT_EQ(tree[0].articleCount, 2u);
    ASSERT_EQ(tree[0].articles.size(), 2u);
    EXPECT_EQ(tree[0].articles[1].title, "two");
    EXPECT_EQ(tree[0].articles[1].parent, tree[0].articles[0].id);
    EXPECT_EQ(tree[0].articles[1].posted, 1700000000);
    EXPECT_EQ(tree[1].name, "B");
    ASSERT_EQ(tree[1].children.size(), 1u);
    EXPECT_EQ(tree[1].children[0].name, "C");

    // The window reads the same through a reading connection.
    auto reader = NewsStore::openForReading(file);
    // The writing store is still open here, so this reads beside it; the next test reads after the
    // writer has gone.
    EXPECT_EQ(reader->tree(1)[0].articles.size(), 1u);
}

TEST_F(NewsStoreTest, TheWindowReadsADatabaseNoServerHoldsOpen) {
    {
        NewsStore store(file, {}, kGeneral);
        uint32_t id = 0;
        ASSERT_EQ(store.post({"General"}, false, postOf("kept"), id), NewsResult::Done);
    }
    auto reader = NewsStore::openForReading(file);
    auto tree = reader->tree(5);
    ASSERT_EQ(tree.size(), 1u);
    ASSERT_EQ(tree[0].articles.size(), 1u);
    EXPECT_EQ(tree[0].articles[0].title, "kept");
}

TEST_F(NewsStoreTest, ADatabaseOfANewerVersionOrNoneAtAllIsRefusedAndLeftAlone) {
    { NewsStore store(file, {}, kGeneral); }
    runSql(file, "UPDATE schema_version SET version = 99");
    EXPECT_THROW(NewsStore(file, {}, kGeneral), NewsStoreError);
    runSql(file, "UPDATE schema_version SET version = 1"); // it was not changed meanwhile
    EXPECT_NO_THROW(NewsStore(file, {}, kGeneral));

    const std::string garbage = dir / "garbage.sqlite3";
    // The temporary stream is closed at the end of this statement, so all 4096 bytes are in the
    // file before the store tries to open it.
    std::ofstream(garbage) << std::string(4096, 'x');
    EXPECT_THROW(NewsStore(garbage, {}, kGeneral), NewsStoreError);
    EXPECT_THROW(NewsStore::openForReading(dir / "missing.sqlite3"), NewsStoreError);
}

TEST_F(NewsStoreTest, DeletingABundleTakesEverythingInIt) {
    NewsStore store(file, {}, kGeneral);
    ASSERT_EQ(store.create({}, false, NewsItemKind::Bundle, {"B", "B"}, false), NewsResult::Done);
    ASSERT_EQ(store.create({"B"}, false, NewsItemKind::Bundle, {"C", "C"}, false),
              NewsResult::Done);
    ASSERT_EQ(store.create({"B", "C"}, false, NewsItemKind::Category, {"D", "D"}, false),
              NewsResult::Done);
    uint32_t id = 0;
    ASSERT_EQ(store.post({"B", "C", "D"}, false, postOf("deep"), id), NewsResult::Done);
    // The last two flags are the rights to delete bundles and categories. B is a bundle, so the
    // second right alone is refused and the first alone is enough, even though a category lies
    // further down.
    EXPECT_EQ(store.remove({"B"}, false, false, true), NewsResult::Denied);
    EXPECT_EQ(store.remove({"B"}, false, true, false), NewsResult::Done);
    EXPECT_EQ(store.tree(10).size(), 1u);
    NewsArticle article;
    // NotFound is about the path, which no longer leads anywhere. Once a new B exists the path
    // resolves, and the same id gives NoArticle instead.
    EXPECT_EQ(store.article({"B", "C", "D"}, false, id, article), NewsResult::NotFound);
    // Its article is gone from the file too, not only out of reach.
    ASSERT_EQ(store.create({}, false, NewsItemKind::Category, {"B", "B"}, false), NewsResult::Done);
    EXPECT_EQ(store.article({"B"}, false, id, article), NewsResult::NoArticle);
}

} // namespace
