#pragma once

#include "news/NewsTree.h"
#include "news/NewsWire.h"

#include <array>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// A text in the two forms the server sends: the CP932 bytes old clients get and the UTF-8 that
// clients taking UTF-8 get. Whoever made it says which form the sender wrote.
struct NewsText {
    std::string cp932;
    std::string utf8;
};

struct NewsLimits {
    uint32_t maxArticlesPerCategory = 10000;
    uint64_t maxDatabaseBytes = 67108864; // pages in use, the free ones not counted
    size_t maxDepth = 16;                 // elements of a path, the item named included
};

enum class NewsResult {
    Done,
    NotFound,     // the path names nothing
    NotBundle,    // it names a category where a bundle (or the root) is needed
    NotCategory,  // it names a bundle or the root where a category is needed
    NoArticle,    // no article of that id in that category
    NameTaken,    // the bundle already holds an item of that name
    TooDeep,      // the new item would lie deeper than maxDepth
    DatabaseFull, // the change would take the database past maxDatabaseBytes
    CategoryFull, // maxArticlesPerCategory
    BundleFull,   // kMaxBundleItems
    Denied,       // the item is of a kind the caller may not delete
    Failed,       // the database failed; logged, nothing changed
};

// One article as 400 answers it, in one form.
struct NewsArticle {
    std::string title, poster, body;
    std::array<uint8_t, 8> date{};
    uint32_t previous = 0, next = 0, parent = 0, firstReply = 0; // 0: none
};

// A post as the server makes it of a request: the sender's texts and name in both forms.
struct NewsPost {
    uint32_t parent = 0; // 0: a new thread
    uint32_t flags = 0;
    NewsText title, poster, body;
    bool sentUtf8 = false; // the sender wrote UTF-8 (else CP932)
    time_t when = 0;
};

class NewsStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The threaded news in one SQLite database file: bundles and categories in a tree under the
// root, articles in categories, each reply under its parent. Every change is one transaction
// (WAL, synchronous NORMAL: a killed process loses nothing that was committed), and every
// query is a prepared statement with the client's bytes bound, never written into SQL.
//
// Texts are kept in both forms; a path names items by the form its sender uses (utf8 in the
// calls below: the UTF-8 forms, else the CP932 ones), and answers are in that form.
//
// Threads: every call blocks on the disk, so the server calls from its news thread only, never
// the event loop; the calls serialise on the store's own lock (never the server lock) and may
// come from any thread.
class NewsStore {
public:
    static constexpr int kSchemaVersion = 1;
    // Items one bundle (or the root) holds at most, so that its list always fits a reply.
    static constexpr uint32_t kMaxBundleItems = 1000;

    // Opens the database at path, creating it (with the category firstCategory) when it does
    // not exist, and brings an older schema up to this one. Throws NewsStoreError when the file
    // cannot be opened, is no database, or comes from a newer version.
    NewsStore(const std::string& path, const NewsLimits& limits, const NewsText& firstCategory);
    // Opens an existing database for reading only (tree() and usedBytes()); throws
    // NewsStoreError when there is none or it cannot be read.
    static std::unique_ptr<NewsStore> openForReading(const std::string& path);
    ~NewsStore();
    NewsStore(const NewsStore&) = delete;
    NewsStore& operator=(const NewsStore&) = delete;

    // The 323 entries of the bundle at path (the root when empty), in creation order.
    NewsResult categoryList(const NewsPath& path, bool utf8, std::vector<std::string>& entries);
    // The 321 data of the category at path: as many of its newest articles as fit one field,
    // oldest first, so every parent comes before its replies; a reply whose parent did not fit
    // shows as starting a thread.
    NewsResult articleList(const NewsPath& path, bool utf8, std::string& data);
    // The article id of the category at path with its neighbours in the category, its parent
    // and its first reply.
    NewsResult article(const NewsPath& path, bool utf8, uint32_t id, NewsArticle& out);
    // Adds post to the category at path; its parent, when not 0, must be an article of that
    // category. id receives the new article's id.
    NewsResult post(const NewsPath& path, bool utf8, const NewsPost& post, uint32_t& id);
    // Deletes the article id of the category at path; with recursive its replies and theirs
    // go too, else they move up to the deleted article's parent.
    NewsResult deleteArticle(const NewsPath& path, bool utf8, uint32_t id, bool recursive);
    // Makes a bundle or category named name in the bundle at parent (the root when empty).
    NewsResult create(const NewsPath& parent, bool utf8, NewsItemKind kind, const NewsText& name,
                      bool sentUtf8);
    // Deletes the bundle or category at path with all it holds, if the caller may delete an
    // item of its kind (else Denied, and nothing changes).
    NewsResult remove(const NewsPath& path, bool utf8, bool mayRemoveBundle,
                      bool mayRemoveCategory);

    // The whole tree, with at most articlesPerCategory of each category's newest articles.
    std::vector<NewsTreeItem> tree(size_t articlesPerCategory);
    // Bytes of the pages in use.
    uint64_t usedBytes();

private:
    struct Item {
        int64_t id = 0; // 0: the root
        NewsItemKind kind = NewsItemKind::Bundle;
    };
    class Statement;

    NewsStore(const std::string& path, bool readOnly, const NewsLimits& limits);
    sqlite3_stmt* prepared(const char* sql);
    void execute(const char* sql);
    void migrate(const NewsText& firstCategory);
    // The item at path, or none.
    std::optional<Item> resolve(const NewsPath& path, bool utf8);
    NewsResult resolveAs(const NewsPath& path, bool utf8, NewsItemKind kind, Item& item);
    bool fits(uint64_t incomingBytes);
    void addChildren(int64_t parent, size_t articlesPerCategory, int depth,
                     std::vector<NewsTreeItem>& into);
    // Runs change in one transaction: committed when it returns Done, else rolled back. A
    // database failure is logged and answers Failed.
    template <class Change> NewsResult inTransaction(const char* what, Change change);
    template <class Query> NewsResult reading(const char* what, Query query);

    const NewsLimits mLimits;
    std::mutex mLock; // every call; guards the connection and the statements
    sqlite3* mDb = nullptr;
    std::map<const char*, sqlite3_stmt*> mStatements; // by their SQL text's address
};
