/*
 * Stores threaded news, a tree of bundles and categories with articles in the categories, in one
 * SQLite database. Changes run through inTransaction and lookups through reading; both hold mLock
 * and turn an exception into a logged Failed, and a change is committed only when its body returns
 * Done. Inside them a path of names is resolved from the root down to an item id, which the
 * queries then use. SQL text goes through Statement, which borrows a cached prepared statement and
 * resets it when its scope ends. Names and texts are kept in two encodings, and the utf8 argument
 * picks the columns to match and return.
 */
#include "news/NewsStore.h"

#include "files/FileTree.h"
#include "storage/Log.h"

#include <sqlite3.h>

#include <algorithm>
#include <set>

namespace {

// Version 1. The texts are kept as blobs: the bytes as the server got or made them, never
// interpreted by the database.
constexpr const char* kSchema[] = {
    "CREATE TABLE schema_version (version INTEGER NOT NULL)",
    // Bundles (kind 2) and categories (kind 3); parent NULL: in the root.
    "CREATE TABLE items ("
    " id INTEGER PRIMARY KEY,"
    " parent INTEGER REFERENCES items(id) ON DELETE CASCADE,"
    " kind INTEGER NOT NULL CHECK (kind IN (2, 3)),"
    " name_cp932 BLOB NOT NULL,"
    " name_utf8 BLOB NOT NULL,"
    " sent_utf8 INTEGER NOT NULL)",
    "CREATE INDEX items_by_cp932 ON items(parent, name_cp932)",
    "CREATE INDEX items_by_utf8 ON items(parent, name_utf8)",
    // Ids are never reused, so a client holding an old id never reaches a new article.
    "CREATE TABLE articles ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " category INTEGER NOT NULL REFERENCES items(id) ON DELETE CASCADE,"
    " parent INTEGER NOT NULL,"
    " posted INTEGER NOT NULL,"
    " flags INTEGER NOT NULL,"
    " title_cp932 BLOB NOT NULL,"
    " title_utf8 BLOB NOT NULL,"
    " poster_cp932 BLOB NOT NULL,"
    " poster_utf8 BLOB NOT NULL,"
    " body_cp932 BLOB NOT NULL,"
    " body_utf8 BLOB NOT NULL,"
    " sent_utf8 INTEGER NOT NULL)",
    "CREATE INDEX articles_by_category ON articles(category, id)",
    "CREATE INDEX articles_by_parent ON articles(parent)",
};

// The steps from each version to the next: kUpgrades[n - 1] takes version n to n + 1. A new
// schema adds its step here and raises NewsStore::kSchemaVersion.
const std::vector<std::vector<const char*>> kUpgrades = {};
// A fresh file is stamped version 1 before any upgrade runs; with a lower constant, the next start
// would refuse that same file as too new.
static_assert(NewsStore::kSchemaVersion >= 1);

// IMMEDIATE takes the write lock at once, so the checks a change makes before its insert cannot be
// outdated by another connection, and waiting for a busy file happens here rather than halfway
// through.
constexpr const char* kBegin = "BEGIN IMMEDIATE";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRollback = "ROLLBACK";

// Asked before the version is read: on an empty file a statement naming schema_version could not
// even be prepared.
constexpr const char* kHasSchemaTable =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'";
constexpr const char* kReadVersion = "SELECT version FROM schema_version";
constexpr const char* kSetVersion = "UPDATE schema_version SET version = ?1";
constexpr const char* kInsertVersion = "INSERT INTO schema_version (version) VALUES (?1)";

// IS instead of =, here and below, because items in the root have a NULL parent and = never
// matches NULL.
constexpr const char* kChildByCP932 =
    "SELECT id, kind FROM items WHERE parent IS ?1 AND name_cp932 = ?2 ORDER BY id LIMIT 1";
constexpr const char* kChildByUtf8 =
    "SELECT id, kind FROM items WHERE parent IS ?1 AND name_utf8 = ?2 ORDER BY id LIMIT 1";
// Column 4 depends on the kind: the number of direct children for a bundle, of articles for a
// category. The callers read the columns by position, so their order must stay.
constexpr const char* kChildren =
    "SELECT i.id, i.kind, i.name_cp932, i.name_utf8,"
    " CASE i.kind WHEN 2 THEN (SELECT count(*) FROM items c WHERE c.parent = i.id)"
    " ELSE (SELECT count(*) FROM articles a WHERE a.category = i.id) END"
    " FROM items i WHERE i.parent IS ?1 ORDER BY i.id";
constexpr const char* kChildCount = "SELECT count(*) FROM items WHERE parent IS ?1";
// A clash in one encoding is enough. A path is looked up in one encoding alone, so of two siblings
// equal there, only the one with the lower id could be reached.
constexpr const char* kNameTaken =
    "SELECT count(*) FROM items WHERE parent IS ?1 AND (name_cp932 = ?2 OR name_utf8 = ?3)";
constexpr const char* kInsertItem =
    "INSERT INTO items (parent, kind, name_cp932, name_utf8, sent_utf8)"
    " VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* kDeleteItem = "DELETE FROM items WHERE id = ?1";
constexpr const char* kItemNames = "SELECT name_cp932, name_utf8 FROM items WHERE id = ?1";

// Newest first, so a reader can stop stepping once it has enough. Only the lengths of the bodies
// are selected, which spares copying the texts into a list.
constexpr const char* kNewestArticles =
    "SELECT id, parent, posted, flags, title_cp932, title_utf8, poster_cp932, poster_utf8,"
    " length(body_cp932), length(body_utf8) FROM articles WHERE category = ?1 ORDER BY id DESC";
constexpr const char* kArticleCount = "SELECT count(*) FROM articles WHERE category = ?1";
constexpr const char* kArticle =
    "SELECT parent, posted, title_cp932, title_utf8, poster_cp932, poster_utf8, body_cp932,"
    " body_utf8 FROM articles WHERE id = ?1 AND category = ?2";
// An aggregate always gives a row, holding NULL when no article matches; Statement::single turns
// that into 0, meaning no neighbour.
constexpr const char* kPrevious = "SELECT max(id) FROM articles WHERE category = ?1 AND id < ?2";
constexpr const char* kNext = "SELECT min(id) FROM articles WHERE category = ?1 AND id > ?2";
// Needs no category: ids are unique over the whole table, and post accepts a parent only from the
// reply's own category.
constexpr const char* kFirstReply = "SELECT min(id) FROM articles WHERE parent = ?1";
constexpr const char* kInsertArticle =
    "INSERT INTO articles (category, parent, posted, flags, title_cp932, title_utf8,"
    " poster_cp932, poster_utf8, body_cp932, body_utf8, sent_utf8)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
constexpr const char* kParentOf = "SELECT parent FROM articles WHERE id = ?1 AND category = ?2";
constexpr const char* kMoveRepliesUp = "UPDATE articles SET parent = ?2 WHERE parent = ?1";
constexpr const char* kDeleteArticle = "DELETE FROM articles WHERE id = ?1";
// Starts with the article itself and adds the replies to what was found until nothing new turns
// up: with 7 replying to 5 and 9 to 7, deleting 5 collects 5, 7 and 9. It ends because a reply's
// parent is always an older article, so there are no cycles.
constexpr const char* kDeleteThread =
    "WITH RECURSIVE thread(id) AS (SELECT ?1 UNION ALL"
    " SELECT a.id FROM articles a JOIN thread t ON a.parent = t.id)"
    " DELETE FROM articles WHERE id IN (SELECT id FROM thread)";
constexpr const char* kPageCount = "PRAGMA page_count";
constexpr const char* kFreePages = "PRAGMA freelist_count";
constexpr const char* kPageSize = "PRAGMA page_size";

// Deeper than any tree the depth limit lets a client build: the walk of the web page stops.
constexpr int kMaxTreeDepth = 64;

} // namespace

// One use of a prepared statement: bound, stepped, and reset with its bindings cleared when
// the use ends, so the cached statement is ready for the next.
class NewsStore::Statement {
public:
    // Two live Statements with the same SQL share one sqlite3_stmt, and the end of either resets
    // both. Let one go out of scope before using the same text again, above all in recursion.
    Statement(NewsStore& store, const char* sql) : mDb(store.mDb), mStmt(store.prepared(sql)) {}
    ~Statement() {
        sqlite3_reset(mStmt);
        sqlite3_clear_bindings(mStmt);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, int64_t value) {
        check(sqlite3_bind_int64(mStmt, index, value));
        return *this;
    }
    Statement& bindNull(int index) {
        check(sqlite3_bind_null(mStmt, index));
        return *this;
    }
    // The root is NULL, every other item its id.
    Statement& bindItem(int index, int64_t item) {
        return item == 0 ? bindNull(index) : bind(index, item);
    }
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's string need
    // not live until the statement is stepped.
    Statement& bind(int index, std::string_view bytes) {
        // An empty blob, not NULL: the columns are NOT NULL.
        check(sqlite3_bind_blob64(mStmt, index, bytes.empty() ? "" : bytes.data(), bytes.size(),
                                  SQLITE_TRANSIENT));
        return *this;
    }
    // True while there is a row.
    bool step() {
        // A row gives true and the normal end false; anything else, such as a busy file or a
        // broken constraint, leaves as NewsStoreError.
        int rc = sqlite3_step(mStmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE)
            check(rc);
        return false;
    }
    void run() {
        while (step()) {
        }
    }
    int64_t integer(int column) const { return sqlite3_column_int64(mStmt, column); }
    bool isNull(int column) const { return sqlite3_column_type(mStmt, column) == SQLITE_NULL; }
    // The blob is fetched before its size, the order SQLite recommends, so that the size belongs
    // to the form just fetched. A blob of no bytes comes back as a null pointer and becomes an
    // empty string.
    std::string bytes(int column) const {
        const void* data = sqlite3_column_blob(mStmt, column);
        int size = sqlite3_column_bytes(mStmt, column);
        return data ? std::string(static_cast<const char*>(data), static_cast<size_t>(size))
                    : std::string();
    }
    // The first column of the first row, or fallback when there is none or it is NULL.
    int64_t single(int64_t fallback = 0) { return step() && !isNull(0) ? integer(0) : fallback; }

private:
    void check(int rc) const {
        if (rc != SQLITE_OK)
            throw NewsStoreError(sqlite3_errmsg(mDb));
    }

    sqlite3* mDb;
    sqlite3_stmt* mStmt;
};

// Only opens the file; journal mode, foreign keys and schema are left to the writing constructor.
// NOMUTEX drops SQLite's own lock on the connection, so mLock must cover its use once the store is
// shared.
NewsStore::NewsStore(const std::string& path, bool readOnly, const NewsLimits& limits)
    : mLimits(limits) {
    int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    int rc = sqlite3_open_v2(path.c_str(), &mDb, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands out a connection even when opening fails, and it must be closed.
        // The message belongs to that connection and is therefore copied first; without a
        // connection, the text comes from the code alone.
        std::string why = mDb ? sqlite3_errmsg(mDb) : sqlite3_errstr(rc);
        sqlite3_close(mDb);
        throw NewsStoreError(path + ": " + why);
    }
    // A reader (the window) may hold the file for a moment while the server writes.
    sqlite3_busy_timeout(mDb, 2000);
}

NewsStore::NewsStore(const std::string& path, const NewsLimits& limits,
                     const NewsText& firstCategory)
    : NewsStore(path, false, limits) {
    try {
        {
            // SQLite may keep another journal mode without reporting an error, so the mode it
            // answers with is compared. The inner scope resets the statement before the next ones
            // run.
            Statement wal(*this, "PRAGMA journal_mode=WAL");
            if (!wal.step() || wal.bytes(0) != "wal")
                throw NewsStoreError("the database cannot use write-ahead logging");
        }
        // With write-ahead logging, NORMAL can lose the latest commits in a power cut but does not
        // damage the database, and it syncs far less often than FULL.
        execute("PRAGMA synchronous=NORMAL");
        // Off by default in a standard build and set per connection; without it, deleting a bundle
        // would leave its contents behind. It has no effect inside a transaction, so it must come
        // before migrate.
        execute("PRAGMA foreign_keys=ON");
        migrate(firstCategory);
    } catch (const std::exception& e) {
        // The delegated constructor has finished, so the destructor still runs when this body
        // throws. Emptying the cache and setting mDb to null keeps it from finalizing and closing
        // everything a second time.
        for (auto& [sql, stmt] : mStatements)
            sqlite3_finalize(stmt);
        mStatements.clear();
        sqlite3_close(mDb);
        mDb = nullptr;
        throw NewsStoreError(path + ": " + e.what());
    }
}

// Changes nothing in the file: no schema is made or upgraded, and a file without the version table
// is refused. The default limits do not matter here, as only the changing operations consult them.
std::unique_ptr<NewsStore> NewsStore::openForReading(const std::string& path) {
    std::unique_ptr<NewsStore> store(new NewsStore(path, true, NewsLimits{}));
    try {
        Statement version(*store, kHasSchemaTable);
        if (version.single() == 0)
            throw NewsStoreError("no threaded news in it");
    } catch (const std::exception& e) {
        throw NewsStoreError(path + ": " + e.what());
    }
    return store;
}

// The statements go first: sqlite3_close refuses to close a connection that still has unfinalized
// ones.
NewsStore::~NewsStore() {
    for (auto& [sql, stmt] : mStatements)
        sqlite3_finalize(stmt);
    if (mDb)
        sqlite3_close(mDb);
}

// Returns a statement the cache owns; callers reset it but never finalize it. PERSISTENT tells
// SQLite that it will be kept for a long time. When preparing fails, nothing is cached and there
// is nothing to free.
sqlite3_stmt* NewsStore::prepared(const char* sql) {
    auto found = mStatements.find(sql);
    if (found != mStatements.end())
        return found->second;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(mDb, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
        throw NewsStoreError(sqlite3_errmsg(mDb));
    mStatements.emplace(sql, stmt);
    return stmt;
}

void NewsStore::execute(const char* sql) {
    Statement(*this, sql).run();
}

// Brings the file to kSchemaVersion in one transaction, so a failure at any step leaves it as it
// was. BEGIN stands outside the try block because when it fails there is nothing to roll back.
void NewsStore::migrate(const NewsText& firstCategory) {
    execute(kBegin);
    try {
        int64_t version = 0;
        // Version 0 stands for a file without the schema table, which gets the whole version 1
        // schema below.
        if (Statement(*this, kHasSchemaTable).single() != 0)
            version = Statement(*this, kReadVersion).single();
        if (version > kSchemaVersion)
            throw NewsStoreError("made by a newer version (schema " + std::to_string(version) +
                                 ")");
        if (version == 0) {
            for (const char* sql : kSchema)
                execute(sql);
            Statement(*this, kInsertVersion).bind(1, int64_t{1}).run();
            // A new server's news is not empty.
            Statement(*this, kInsertItem)
                .bindNull(1)
                .bind(2, static_cast<int64_t>(NewsItemKind::Category))
                .bind(3, firstCategory.cp932)
                .bind(4, firstCategory.utf8)
                .bind(5, int64_t{0})
                .run();
            version = 1;
        }
        // A file at version 1 with kSchemaVersion 3 would run kUpgrades[0] and then kUpgrades[1].
        // A missing step makes at() throw, which rolls everything back.
        for (; version < kSchemaVersion; ++version)
            for (const char* sql : kUpgrades.at(static_cast<size_t>(version - 1)))
                execute(sql);
        Statement(*this, kSetVersion).bind(1, version).run();
        execute(kCommit);
    } catch (...) {
        // Called directly and its result ignored: a throw from execute here would replace the
        // exception that tells what went wrong.
        sqlite3_exec(mDb, kRollback, nullptr, nullptr, nullptr);
        throw;
    }
}

// Runs change under mLock between BEGIN and COMMIT. The change must not take mLock itself, and
// whatever it stores in the caller's variables counts only when the result is Done, since the
// commit can still fail.
template <class Change> NewsResult NewsStore::inTransaction(const char* what, Change change) {
    std::scoped_lock lock(mLock);
    try {
        execute(kBegin);
        NewsResult result = change();
        // Any answer but Done rolls back, so a change may refuse at any point, even after it has
        // written.
        execute(result == NewsResult::Done ? kCommit : kRollback);
        return result;
    } catch (const std::exception& e) {
        // Autocommit is on when no transaction is open: BEGIN failed, or SQLite already rolled
        // back by itself, as it can on a full disk. A ROLLBACK would then only be another error.
        if (!sqlite3_get_autocommit(mDb))
            sqlite3_exec(mDb, kRollback, nullptr, nullptr, nullptr);
        logError("NewsStore", __LINE__, "threaded news: %s failed: %s", what, e.what());
        return NewsResult::Failed;
    }
}

// Opens no transaction: mLock alone keeps this store's own changes from falling between the
// queries of one answer.
template <class Query> NewsResult NewsStore::reading(const char* what, Query query) {
    std::scoped_lock lock(mLock);
    try {
        return query();
    } catch (const std::exception& e) {
        logError("NewsStore", __LINE__, "threaded news: %s failed: %s", what, e.what());
        return NewsResult::Failed;
    }
}

// Walks down one name at a time: for the path A, B it finds A in the root, then B under A's id. An
// empty path gives the starting Item, which stands for the root.
std::optional<NewsStore::Item> NewsStore::resolve(const NewsPath& path, bool utf8) {
    Item item;
    for (const std::string& name : path) {
        if (item.kind == NewsItemKind::Category)
            return std::nullopt; // a category holds no items
        Statement child(*this, utf8 ? kChildByUtf8 : kChildByCP932);
        child.bindItem(1, item.id).bind(2, name);
        if (!child.step())
            return std::nullopt;
        item.id = child.integer(0);
        item.kind = static_cast<NewsItemKind>(child.integer(1));
    }
    return item;
}

// Sets item only on Done. A wrong kind is reported by what the caller wanted, so a category where
// a bundle is needed gives NotBundle.
NewsResult NewsStore::resolveAs(const NewsPath& path, bool utf8, NewsItemKind kind, Item& item) {
    auto found = resolve(path, utf8);
    if (!found)
        return NewsResult::NotFound;
    if (found->kind != kind)
        return kind == NewsItemKind::Bundle ? NewsResult::NotBundle : NewsResult::NotCategory;
    item = *found;
    return NewsResult::Done;
}

// Counts pages in use, not the file's length, because deleting leaves free pages that later
// inserts fill: 1000 pages with 200 free at 4096 bytes make 3,276,800 bytes used. Takes no lock,
// as its callers already hold mLock.
bool NewsStore::fits(uint64_t incomingBytes) {
    int64_t pages = Statement(*this, kPageCount).single();
    int64_t free = Statement(*this, kFreePages).single();
    int64_t pageSize = Statement(*this, kPageSize).single();
    uint64_t used = static_cast<uint64_t>(std::max<int64_t>(pages - free, 0) * pageSize);
    return used + incomingBytes <= mLimits.maxDatabaseBytes;
}

// Same sum as in fits, but takes mLock itself, so it must not be called from within a change or a
// query. It does not go through reading, so a database error is thrown instead of logged.
uint64_t NewsStore::usedBytes() {
    std::scoped_lock lock(mLock);
    int64_t pages = Statement(*this, kPageCount).single();
    int64_t free = Statement(*this, kFreePages).single();
    return static_cast<uint64_t>(std::max<int64_t>(pages - free, 0) *
                                 Statement(*this, kPageSize).single());
}

// Appends to entries in id order without clearing them first.
NewsResult NewsStore::categoryList(const NewsPath& path, bool utf8,
                                   std::vector<std::string>& entries) {
    return reading("category list", [&] {
        Item bundle;
        if (NewsResult r = resolveAs(path, utf8, NewsItemKind::Bundle, bundle);
            r != NewsResult::Done)
            return r;
        Statement children(*this, kChildren);
        children.bindItem(1, bundle.id);
        while (children.step()) {
            std::string name = children.bytes(utf8 ? 3 : 2);
            auto count = static_cast<uint32_t>(children.integer(4));
            bool bundle = static_cast<NewsItemKind>(children.integer(1)) == NewsItemKind::Bundle;
            entries.push_back(bundle ? bundleEntry(name, count) : categoryEntry(name, count));
        }
        return NewsResult::Done;
    });
}

// Lists as many of the newest articles as fit in one field, oldest first. The size of the header
// is counted before any entry.
NewsResult NewsStore::articleList(const NewsPath& path, bool utf8, std::string& data) {
    return reading("article list", [&] {
        Item category;
        if (NewsResult r = resolveAs(path, utf8, NewsItemKind::Category, category);
            r != NewsResult::Done)
            return r;
        Statement names(*this, kItemNames);
        names.bind(1, category.id);
        std::string name = names.step() ? names.bytes(utf8 ? 1 : 0) : std::string();
        size_t used = articleListHeaderSize(name, "");
        std::vector<ArticleEntry> newest;
        Statement articles(*this, kNewestArticles);
        articles.bind(1, category.id);
        while (articles.step()) {
            ArticleEntry entry;
            entry.id = static_cast<uint32_t>(articles.integer(0));
            entry.parent = static_cast<uint32_t>(articles.integer(1));
            entry.date = itemDate(static_cast<time_t>(articles.integer(2)));
            entry.flags = static_cast<uint32_t>(articles.integer(3));
            entry.title = articles.bytes(utf8 ? 5 : 4);
            entry.poster = articles.bytes(utf8 ? 7 : 6);
            // Limited before the cast because the entry has 16 bits for the size: a body of 65,540
            // bytes would otherwise wrap round to 4.
            entry.size = static_cast<uint16_t>(
                std::min<int64_t>(articles.integer(utf8 ? 9 : 8), kMaxNewsFieldBytes));
            size_t size = articleEntrySize(entry);
            // With room for 100 bytes, a header of 20 and entries of 30, two fit (80) and the
            // third (110) ends the list. Stopping, instead of trying smaller ones further on,
            // keeps the list an unbroken run of the newest.
            if (used + size > kMaxNewsFieldBytes)
                break;
            used += size;
            newest.push_back(std::move(entry));
        }
        std::reverse(newest.begin(), newest.end());
        std::set<uint32_t> listed;
        // An entry whose parent did not fit is shown at the top level; the stored parent stays.
        // With 5, 8 and 9 listed, a 9 replying to 3 gets parent 0, while an 8 replying to 5 keeps
        // it. One pass is enough because parents have lower ids and so come first.
        for (ArticleEntry& entry : newest) {
            if (entry.parent != 0 && !listed.count(entry.parent))
                entry.parent = 0;
            listed.insert(entry.id);
        }
        data = articleListData(name, "", newest);
        return NewsResult::Done;
    });
}

// The id must belong to the category of the path, otherwise the answer is NoArticle. On Failed,
// out may be partly filled.
NewsResult NewsStore::article(const NewsPath& path, bool utf8, uint32_t id, NewsArticle& out) {
    return reading("article", [&] {
        Item category;
        if (NewsResult r = resolveAs(path, utf8, NewsItemKind::Category, category);
            r != NewsResult::Done)
            return r;
        Statement row(*this, kArticle);
        row.bind(1, int64_t{id}).bind(2, category.id);
        if (!row.step())
            return NewsResult::NoArticle;
        out.parent = static_cast<uint32_t>(row.integer(0));
        out.date = itemDate(static_cast<time_t>(row.integer(1)));
        out.title = row.bytes(utf8 ? 3 : 2);
        out.poster = row.bytes(utf8 ? 5 : 4);
        out.body = row.bytes(utf8 ? 7 : 6);
        // Neighbours go by id within the category, not by thread: among 3, 7 and 9, article 7 has
        // 3 before and 9 after it, and 9 has 0 as next.
        auto neighbour = [&](const char* sql) {
            return static_cast<uint32_t>(
                Statement(*this, sql).bind(1, category.id).bind(2, int64_t{id}).single());
        };
        out.previous = neighbour(kPrevious);
        out.next = neighbour(kNext);
        out.firstReply =
            static_cast<uint32_t>(Statement(*this, kFirstReply).bind(1, int64_t{id}).single());
        return NewsResult::Done;
    });
}

NewsResult NewsStore::post(const NewsPath& path, bool utf8, const NewsPost& post, uint32_t& id) {
    return inTransaction("post", [&] {
        Item category;
        if (NewsResult r = resolveAs(path, utf8, NewsItemKind::Category, category);
            r != NewsResult::Done)
            return r;
        // Checked in the transaction that adds the reply, so a delete cannot come between.
        if (post.parent != 0 &&
            !Statement(*this, kParentOf).bind(1, int64_t{post.parent}).bind(2, category.id).step())
            return NewsResult::NoArticle;
        if (Statement(*this, kArticleCount).bind(1, category.id).single() >=
            mLimits.maxArticlesPerCategory)
            return NewsResult::CategoryFull;
        // Both encodings count, as both are stored.
        uint64_t incoming = post.title.cp932.size() + post.title.utf8.size() +
                            post.poster.cp932.size() + post.poster.utf8.size() +
                            post.body.cp932.size() + post.body.utf8.size();
        if (!fits(incoming))
            return NewsResult::DatabaseFull;
        Statement(*this, kInsertArticle)
            .bind(1, category.id)
            .bind(2, int64_t{post.parent})
            .bind(3, static_cast<int64_t>(post.when))
            .bind(4, int64_t{post.flags})
            .bind(5, post.title.cp932)
            .bind(6, post.title.utf8)
            .bind(7, post.poster.cp932)
            .bind(8, post.poster.utf8)
            .bind(9, post.body.cp932)
            .bind(10, post.body.utf8)
            .bind(11, int64_t{post.sentUtf8})
            .run();
        // The rowid is this connection's last insert, and mLock keeps any other post from coming
        // between.
        int64_t newId = sqlite3_last_insert_rowid(mDb);
        // Ids are handed out as 32 bits, so 4,294,967,295 is the last usable one. Throwing undoes
        // the insert, where a cast would give the id of another article or 0.
        if (newId > UINT32_MAX)
            throw NewsStoreError("article ids are used up");
        id = static_cast<uint32_t>(newId);
        return NewsResult::Done;
    });
}

// Removes the article with all replies below it, or only the article, whose direct replies then
// move up to its parent.
NewsResult NewsStore::deleteArticle(const NewsPath& path, bool utf8, uint32_t id, bool recursive) {
    return inTransaction("delete article", [&] {
        Item category;
        if (NewsResult r = resolveAs(path, utf8, NewsItemKind::Category, category);
            r != NewsResult::Done)
            return r;
        Statement parentOf(*this, kParentOf);
        parentOf.bind(1, int64_t{id}).bind(2, category.id);
        if (!parentOf.step())
            return NewsResult::NoArticle;
        // Read before the row goes, as the replies need it: deleting 7 from the thread 5, 7, 9
        // hangs 9 under 5, and deleting 5 instead gives 7 the parent 0, the top level. The parent
        // column is no foreign key, so the database would not mend it.
        int64_t parent = parentOf.integer(0);
        if (recursive) {
            Statement(*this, kDeleteThread).bind(1, int64_t{id}).run();
        } else {
            Statement(*this, kMoveRepliesUp).bind(1, int64_t{id}).bind(2, parent).run();
            Statement(*this, kDeleteArticle).bind(1, int64_t{id}).run();
        }
        return NewsResult::Done;
    });
}

NewsResult NewsStore::create(const NewsPath& parent, bool utf8, NewsItemKind kind,
                             const NewsText& name, bool sentUtf8) {
    return inTransaction("create", [&] {
        // Counts the new item too: with a maxDepth of 3, a parent path of two names is accepted
        // and one of three is refused.
        if (parent.size() + 1 > mLimits.maxDepth)
            return NewsResult::TooDeep;
        Item bundle;
        if (NewsResult r = resolveAs(parent, utf8, NewsItemKind::Bundle, bundle);
            r != NewsResult::Done)
            return r;
        if (Statement(*this, kChildCount).bindItem(1, bundle.id).single() >= kMaxBundleItems)
            return NewsResult::BundleFull;
        if (Statement(*this, kNameTaken)
                .bindItem(1, bundle.id)
                .bind(2, name.cp932)
                .bind(3, name.utf8)
                .single() != 0)
            return NewsResult::NameTaken;
        if (!fits(name.cp932.size() + name.utf8.size() + 64))
            return NewsResult::DatabaseFull;
        Statement(*this, kInsertItem)
            .bindItem(1, bundle.id)
            .bind(2, static_cast<int64_t>(kind))
            .bind(3, name.cp932)
            .bind(4, name.utf8)
            .bind(5, int64_t{sentUtf8})
            .run();
        return NewsResult::Done;
    });
}

NewsResult NewsStore::remove(const NewsPath& path, bool utf8, bool mayRemoveBundle,
                             bool mayRemoveCategory) {
    return inTransaction("delete", [&] {
        // An empty path means the root, which has no row to delete, so it is answered like an
        // unknown name.
        auto item = path.empty() ? std::nullopt : resolve(path, utf8);
        if (!item)
            return NewsResult::NotFound;
        // Which right is needed depends on the kind of the item, known only once the path is
        // resolved.
        if (!(item->kind == NewsItemKind::Bundle ? mayRemoveBundle : mayRemoveCategory))
            return NewsResult::Denied;
        // What it holds goes with it (the references cascade).
        Statement(*this, kDeleteItem).bind(1, item->id).run();
        return NewsResult::Done;
    });
}

// Fills into with the items below parent, each complete with its own children or articles before
// it is added. The caller must hold mLock.
void NewsStore::addChildren(int64_t parent, size_t articlesPerCategory, int depth,
                            std::vector<NewsTreeItem>& into) {
    if (depth > kMaxTreeDepth)
        return;
    // The rows are gathered and the statement released before going deeper, because the recursive
    // call uses the same cached kChildren statement and would disturb a walk still in progress.
    std::vector<std::pair<int64_t, NewsTreeItem>> found;
    {
        Statement children(*this, kChildren);
        children.bindItem(1, parent);
        while (children.step()) {
            NewsTreeItem item;
            item.kind = static_cast<NewsItemKind>(children.integer(1));
            item.name = children.bytes(3);
            item.articleCount = static_cast<uint32_t>(children.integer(4));
            found.emplace_back(children.integer(0), std::move(item));
        }
    }
    for (auto& [id, item] : found) {
        if (item.kind == NewsItemKind::Bundle) {
            addChildren(id, articlesPerCategory, depth + 1, item.children);
        } else {
            Statement articles(*this, kNewestArticles);
            articles.bind(1, id);
            // The count is tested first, so a limit of 0 reads no article. What is taken are the
            // newest ones, turned round below to run from old to new.
            while (item.articles.size() < articlesPerCategory && articles.step())
                item.articles.push_back({static_cast<uint32_t>(articles.integer(0)),
                                         static_cast<uint32_t>(articles.integer(1)),
                                         static_cast<time_t>(articles.integer(2)),
                                         articles.bytes(5), articles.bytes(7)});
            std::reverse(item.articles.begin(), item.articles.end());
        }
        into.push_back(std::move(item));
    }
}

// The result of reading is not passed on: after an error, which is logged, the caller gets the
// top-level items finished until then, possibly none.
std::vector<NewsTreeItem> NewsStore::tree(size_t articlesPerCategory) {
    std::vector<NewsTreeItem> root;
    reading("tree", [&] {
        addChildren(0, articlesPerCategory, 0, root);
        return NewsResult::Done;
    });
    return root;
}
