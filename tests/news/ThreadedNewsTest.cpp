// Threaded news through a running server, byte for byte: the tree, posts and replies, the
// article list, articles with their neighbours, deletes, every refusal and every limit, the
// texts of old and UTF-8 clients, and a server killed in the middle of a burst of posts.
#include "NewsBytes.h"
#include "accounts/AccessBits.h"
#include "files/FileTree.h"
#include "protocol/Charset.h"
#include "protocol/HLProtocol.h"
#include "protocol/MessageTable.h"
#include "support/ServerFixture.h"
#include "support/ServerProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace wirebytes;
using namespace std::string_literals;
using newsbytes::hex;
using newsbytes::path;

constexpr uint16_t kModern = 190;
constexpr uint16_t kOld = 123;
const std::string kPlain = "text/plain";
// These are 19 bytes: 2 for the count, 10 for General and 7 for News. The hand-written requests
// below state that length as 00 13.
const std::string kGeneralNews = path({"General", "News"});

// Sends the bytes as they stand, so a test can write a whole transaction by hand, header included.
bool sendBytes(TestClient& c, const std::string& bytes) {
    return c.sendRaw(bytes.data(), bytes.size());
}

// The placeholder differs from any real reply, so a missing one shows up as a readable mismatch
// instead of an access to an empty optional.
std::string replyOf(const std::optional<ReceivedTransaction>& t) {
    return t ? bytesOf(*t) : "<no reply>";
}

// Whether date holds the item date of a second from t0 to t1.
bool isDateBetween(const std::string& date, time_t t0, time_t t1) {
    // The date bytes are not decoded. Each second of the range, both ends included, is encoded in
    // turn and compared.
    for (time_t t = t0; t <= t1; ++t) {
        ItemDate d = itemDate(t);
        if (date == std::string(d.begin(), d.end()))
            return true;
    }
    return false;
}

// The example dates, put in place of the server's once they are checked.
const std::string kHelloDate = hex("07 E8 00 00 00 62 37 C0");
const std::string kReplyDate = hex("07 E8 00 00 00 63 66 18");

// Runs a server for each test and speaks to it through real client connections. Requests pass
// through ask(), which numbers them and takes the next reply; done() and errorOf() add the
// expected outcome, and post(), list() and article() build on done().
class ThreadedNewsTest : public ::testing::Test {
protected:
    ServerFixture f;
    // Number of the last request sent by ask(), so a test can build the expected reply from it
    // right afterwards. Starting at 1000 keeps it clear of the small numbers in the hand-written
    // requests.
    uint32_t mTask = 1000;

    void start(const std::function<void(ServerConfig&)>& configure = {}) {
        // The client limit is raised before configure runs, so a test can still override it. Tests
        // open many connections from one machine, which share an address.
        f.start([&](ServerConfig& c) {
            c.maxClientPerAddr = 100;
            if (configure)
                configure(c);
        });
    }

    TestClient logIn(const std::string& login, const std::string& password = "",
                     uint16_t version = kModern, const std::string& nickname = "") {
        TestClient c = f.connect();
        // Without a nickname the login name serves as one, and it is then the poster name seen in
        // articles.
        auto reply = c.login(nickname.empty() ? login : nickname, login, password, version);
        EXPECT_TRUE(reply && reply->packet.errorCode() == 0) << login;
        return c;
    }
    TestClient admin(uint16_t version = kModern) {
        return logIn("admin", kTestAdminPassword, version);
    }

    // Sends a request of these fields and returns its reply.
    std::optional<ReceivedTransaction> ask(TestClient& c, uint16_t id,
                                           const std::vector<F>& fields) {
        uint32_t task = ++mTask;
        EXPECT_TRUE(c.send(request(id, task, fields)));
        // Takes the next reply, whichever request it answers. All earlier replies on this
        // connection must have been read, or the task number below will not match.
        auto reply = c.waitFor(0);
        EXPECT_TRUE(reply && reply->packet.taskNumber() == task);
        return reply;
    }
    // The same, expecting success; returns the reply.
    std::optional<ReceivedTransaction> done(TestClient& c, uint16_t id,
                                            const std::vector<F>& fields) {
        auto reply = ask(c, id, fields);
        // The server's own error text goes into the failure message, which tells more than the
        // bare error code.
        EXPECT_TRUE(reply && reply->packet.errorCode() == 0)
            << id << ": " << (reply ? reply->text(FieldErrorText).value_or("") : "no reply");
        return reply;
    }
    // Returns the text of a refusal. A missing reply, an unexpected success and an error without
    // text each give their own marker, so a comparison with the expected text fails and shows
    // which it was.
    std::string errorOf(TestClient& c, uint16_t id, const std::vector<F>& fields) {
        auto reply = ask(c, id, fields);
        if (!reply)
            return "<no reply>";
        if (reply->packet.errorCode() != 1)
            return "<no error>";
        return reply->text(FieldErrorText).value_or("<no text>");
    }

    void post(TestClient& c, const std::string& at, const std::string& title,
              const std::string& body, uint32_t parent = 0) {
        // A parent of 0 makes the article start a thread. The reply carries no id that is read
        // here, so callers rely on ids counting up from 1 in a new database or look them up with
        // list().
        done(c, TranPostNewsArticle,
             {{FieldNewsPath, at},
              {FieldNewsArticleId, u32(parent)},
              {FieldNewsTitle, title},
              {FieldNewsFlavor, kPlain},
              {FieldNewsArticleFlags, u32(0)},
              {FieldNewsArticleData, body}});
    }
    newsbytes::ArticleList list(TestClient& c, const std::string& at) {
        auto reply = done(c, TranGetNewsArticles, {{FieldNewsPath, at}});
        // Without a reply or without the list field the result is an empty list whose complete
        // flag is false; a missing field is not reported here.
        auto data = reply ? reply->text(FieldNewsArticleList) : std::nullopt;
        return data ? newsbytes::readArticleList(*data) : newsbytes::ArticleList{};
    }
    std::optional<ReceivedTransaction> article(TestClient& c, const std::string& at, uint32_t id) {
        return done(
            c, TranGetNewsArticle,
            {{FieldNewsPath, at}, {FieldNewsArticleId, u32(id)}, {FieldNewsFlavor, kPlain}});
    }
};

TEST_F(ThreadedNewsTest, AFirstStartHasOneEmptyCategoryAndTheBoardStaysAsItWas) {
    start();
    TestClient c = admin();
    auto root = done(c, TranGetNewsCategories, {});
    // mTask still holds the number done() has just used. The entry is the category type, a count
    // of 0 articles, 24 zero bytes and the name behind its length byte.
    EXPECT_EQ(replyOf(root),
              replyBytes(mTask, 0,
                         {{FieldNewsCategoryEntry,
                           hex("00 03 00 00") + std::string(24, '\0') + "\x07General"}}));
    // The flat board still answers as before.
    HLPacket board(TranGetNews, 3);
    ASSERT_TRUE(c.send(board));
    auto reply = c.waitFor(0);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packet.errorCode(), 0u);
}

// The operator's name for the first category is CP932 and may pass the 255 bytes a name has:
// it is cut between characters, in both forms a modern client can read.
TEST_F(ThreadedNewsTest, ALongFirstCategoryNameIsCutBetweenCharacters) {
    std::string day; // 日 in CP932, 150 times: 300 bytes
    for (int i = 0; i < 150; ++i)
        day += "\x93\xFA";
    const std::string dayUtf8 = "\xE6\x97\xA5";
    struct Form {
        bool utf8;
        std::string expected; // the name as listed
    };
    std::string utf8Name;
    for (int i = 0; i < 85; ++i) // 255 bytes of UTF-8
        utf8Name += dayUtf8;
    // 255 is odd and a character takes two bytes in CP932, so the cut falls at 254 bytes, or 127
    // characters. In UTF-8 it takes three, and 85 characters fill the 255 bytes exactly.
    const Form forms[] = {{false, day.substr(0, 254)}, {true, utf8Name}};
    for (const Form& form : forms) {
        // The server has to let go of the database before it is removed. In the first round none
        // has been started yet.
        f.stop();
        // The configured name is used only when the database is made, so the second round needs a
        // first start of its own.
        std::filesystem::remove(f.dir() / "data/ThreadedNews.sqlite3");
        start([&](ServerConfig& c) {
            c.firstNewsCategory = day;
            c.modernTextUtf8 = form.utf8;
        });
        TestClient c = admin();
        auto root = done(c, TranGetNewsCategories, {});
        ASSERT_TRUE(root);
        auto entry = root->text(FieldNewsCategoryEntry);
        // The name's length byte sits at offset 28, behind two bytes of type, two of count and 24
        // zero bytes, and the name begins at 29.
        ASSERT_TRUE(entry && entry->size() > 28);
        // The cast matters where char is signed: a length of 254 would otherwise compare as -2.
        EXPECT_EQ(static_cast<uint8_t>((*entry)[28]), form.expected.size()) << form.utf8;
        EXPECT_EQ(entry->substr(29), form.expected) << form.utf8;
        // It is found by the name it is listed with.
        done(c, TranGetNewsArticles, {{FieldNewsPath, path({form.expected})}});
    }
}

TEST_F(ThreadedNewsTest, TheTreePostsListAndArticlesAreByteForByteTheWireExamples) {
    start();
    f.createAccount("alice", {ReadNews, PostNews});
    f.createAccount("bob", {ReadNews, PostNews});
    TestClient op = admin();
    // Takes the answer to a hand-written request: success, no fields, and the task number that the
    // request carried in its bytes.
    auto exampleAnswer = [&](uint32_t task) {
        auto reply = op.waitFor(0);
        EXPECT_EQ(replyOf(reply), replyBytes(task, 0, {})) << task;
    };

    // The first category goes; the examples' bundles and categories come.
    done(op, TranDeleteNewsItem, {{FieldNewsPath, path({"General"})}});
    // The header is two bytes of flags, two of type, then four each for task number, error code
    // and the two sizes. The size 0D is 13: 2 for the field count, 4 for the field's id and
    // length, 7 for the name.
    ASSERT_TRUE(sendBytes(op, hex("00 00 01 7D 00 00 00 0B 00 00 00 00 00 00 00 0D 00 00 00 0D "
                                  "00 01 00 C9 00 07") +
                                  "Archive"));
    exampleAnswer(0x0B);
    done(op, TranNewNewsBundle, {{FieldFileName, "General"}});
    // The size 1A is 26: 2 for the field count, 16 for the path field and 8 for the name field.
    ASSERT_TRUE(sendBytes(op, hex("00 00 01 7E 00 00 00 0A 00 00 00 00 00 00 00 1A 00 00 00 1A "
                                  "00 02 01 45 00 0C 00 01 00 00 07") +
                                  "General" + hex("01 42 00 04") + "Tech"));
    exampleAnswer(0x0A);
    // Deletes the category just made, naming it by its full path. That leaves General empty before
    // the items of the listing example are put into it.
    ASSERT_TRUE(sendBytes(op, hex("00 00 01 7C 00 00 00 0C 00 00 00 00 00 00 00 19 00 00 00 19 "
                                  "00 01 01 45 00 13 00 02 00 00 07") +
                                  "General" + hex("00 00 04") + "Tech"));
    exampleAnswer(0x0C);
    // A bundle may bear the name of the one that holds it, since names need to differ only within
    // one bundle. The category Old goes inside so that this bundle is listed with a count of 1.
    done(op, TranNewNewsBundle, {{FieldNewsPath, path({"General"})}, {FieldFileName, "General"}});
    done(op, TranNewNewsCategory,
         {{FieldNewsPath, path({"General", "General"})}, {FieldNewsCategoryName, "Old"}});
    done(op, TranNewNewsCategory,
         {{FieldNewsPath, path({"General"})}, {FieldNewsCategoryName, "News"}});

    // alice posts the example; bob replies.
    const time_t t0 = std::time(nullptr);
    // t0 is taken before the first post and t1 after the second, so the date of each article must
    // lie between them.
    TestClient alice = logIn("alice");
    // The size 4F is 79: 2 for the field count, then fields of 23, 8, 9, 14, 8 and 15 bytes, each
    // with 4 bytes for its id and length.
    ASSERT_TRUE(sendBytes(alice, hex("00 00 01 9A 00 00 00 08 00 00 00 00 00 00 00 4F 00 00 00 4F "
                                     "00 06 01 45 00 13") +
                                     kGeneralNews + hex("01 46 00 04 00 00 00 00 01 48 00 05") +
                                     "Hello" + hex("01 47 00 0A") + kPlain +
                                     hex("01 4E 00 04 00 00 00 00 01 4D 00 0B") + "Hello world"));
    EXPECT_EQ(replyOf(alice.waitFor(0)), replyBytes(8, 0, {}));
    TestClient bob = logIn("bob");
    // The parent is 1 because alice's post is the first article in a new database.
    post(bob, kGeneralNews, "Re: Hello", "Hi!", 1);
    const time_t t1 = std::time(nullptr);

    // 370 of the bundle: a bundle of one item, a category of two articles.
    ASSERT_TRUE(sendBytes(op, hex("00 00 01 72 00 00 00 05 00 00 00 00 00 00 00 12 00 00 00 12 "
                                  "00 01 01 45 00 0C") +
                                  path({"General"})));
    // The count in an entry depends on its kind: items for the bundle, articles for the category.
    // The size 37 is 55: 2 for the field count, 16 for the bundle's field and 37 for the
    // category's.
    EXPECT_EQ(replyOf(op.waitFor(0)),
              hex("00 01 00 00 00 00 00 05 00 00 00 00 00 00 00 37 00 00 00 37 00 02 "
                  "01 43 00 0C 00 02 00 01 07") +
                  "General" + hex("01 43 00 21 00 03 00 02") + std::string(24, '\0') + "\x04News");

    // 371: both articles, the thread first, each date the moment of its post.
    ASSERT_TRUE(sendBytes(op, hex("00 00 01 73 00 00 00 06 00 00 00 00 00 00 00 19 00 00 00 19 "
                                  "00 01 01 45 00 13") +
                                  kGeneralNews));
    std::string articles = replyOf(op.waitFor(0));
    // The second date ends at offset 98, so 99 bytes are needed before both can be cut out.
    ASSERT_GE(articles.size(), 99u);
    // Offset 44 is 20 bytes of header, 2 of field count, 4 of field header, 14 of list header and
    // 4 of article id. The first article takes 47 bytes, which puts the second date at 91.
    EXPECT_TRUE(isDateBetween(articles.substr(44, 8), t0, t1));
    EXPECT_TRUE(isDateBetween(articles.substr(91, 8), t0, t1));
    // The new dates are as long as the old ones, eight bytes each, so the first replacement does
    // not shift the second.
    articles.replace(44, 8, kHelloDate).replace(91, 8, kReplyDate);
    // The literals are split after \x05 and \x03 because a hex escape takes in every hex digit
    // that follows, and the a of alice and the b of bob are such digits. The s suffix on "\0"
    // keeps the zero byte, which a plain literal would lose when made into a string.
    EXPECT_EQ(articles,
              hex("00 01 00 00 00 00 00 06 00 00 00 00 00 00 00 74 00 00 00 74 00 01 01 41 00 6E "
                  "00 00 00 00 00 00 00 02 04") +
                  "News" + "\0"s + hex("00 00 00 01") + kHelloDate +
                  hex("00 00 00 00 00 00 00 00 00 01 05") +
                  "Hello\x05"
                  "alice\x0A" +
                  kPlain + hex("00 0B 00 00 00 02") + kReplyDate +
                  hex("00 00 00 01 00 00 00 00 00 01 09") +
                  "Re: Hello\x03"
                  "bob\x0A" +
                  kPlain + hex("00 03"));

    // 400: the reply with its neighbours, parent and (no) first reply.
    ASSERT_TRUE(sendBytes(op, hex("00 00 01 90 00 00 00 07 00 00 00 00 00 00 00 2F 00 00 00 2F "
                                  "00 03 01 45 00 13") +
                                  kGeneralNews + hex("01 46 00 04 00 00 00 02 01 47 00 0A") +
                                  kPlain));
    std::string data = replyOf(op.waitFor(0));
    // The date starts at 46: 22 bytes up to the first field, 13 for the title field, 7 for the
    // poster field and 4 for the date's own id and length.
    ASSERT_GE(data.size(), 54u);
    EXPECT_TRUE(isDateBetween(data.substr(46, 8), t0, t1));
    data.replace(46, 8, kReplyDate);
    // The four number fields are the previous article 1, the next 0, the parent 1 and the first
    // reply 0, where 0 stands for none.
    EXPECT_EQ(data, hex("00 01 00 00 00 00 00 07 00 00 00 00 00 00 00 57 00 00 00 57 00 09 "
                        "01 48 00 09") +
                        "Re: Hello" + hex("01 49 00 03") + "bob" + hex("01 4A 00 08") + kReplyDate +
                        hex("01 4B 00 04 00 00 00 01 01 4C 00 04 00 00 00 00 "
                            "01 4F 00 04 00 00 00 01 01 50 00 04 00 00 00 00 01 47 00 0A") +
                        kPlain + hex("01 4D 00 03") + "Hi!");

    // 411 with 337 = 1: the reply goes; the thread start now has none.
    ASSERT_TRUE(sendBytes(op, hex("00 00 01 9B 00 00 00 09 00 00 00 00 00 00 00 27 00 00 00 27 "
                                  "00 03 01 45 00 13") +
                                  kGeneralNews + hex("01 46 00 04 00 00 00 02 01 51 00 02 00 01")));
    exampleAnswer(9);
    auto left = list(op, kGeneralNews);
    ASSERT_EQ(left.articles.size(), 1u);
    EXPECT_EQ(left.articles[0].title, "Hello");
}

TEST_F(ThreadedNewsTest, DeletingWithoutItsRepliesMovesThemUpAndWithThemTakesTheWholeThread) {
    start();
    TestClient op = admin();
    const std::string general = path({"General"});
    // The posts get ids 1 to 5 in this order: 2 answers 1, both 3 and 4 answer 2, and 5 is a
    // thread of its own.
    post(op, general, "one", "1");
    post(op, general, "two", "2", 1);
    post(op, general, "three", "3", 2);
    post(op, general, "four", "4", 2);
    post(op, general, "other", "5");

    done(op, TranDeleteNewsArticle,
         {{FieldNewsPath, general}, {FieldNewsArticleId, u32(2)}, {FieldNewsRecursive, u16(0)}});
    auto one = article(op, general, 1);
    auto three = article(op, general, 3);
    ASSERT_TRUE(one && three);
    EXPECT_EQ(three->integer(FieldNewsParent), 1u);
    EXPECT_EQ(three->integer(FieldNewsPrevious), 1u); // 2 is gone from the category's order
    // Article 1 now has two direct replies, 3 and 4, and names the earlier one.
    EXPECT_EQ(one->integer(FieldNewsFirstReply), 3u);
    EXPECT_EQ(one->integer(FieldNewsNext), 3u);
    auto after = list(op, general);
    std::vector<std::pair<uint32_t, uint32_t>> shape;
    for (const auto& a : after.articles)
        shape.emplace_back(a.id, a.parent);
    // Both replies to 2 have moved up to its parent 1, and the separate thread 5 is untouched.
    EXPECT_EQ(shape, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}, {3, 1}, {4, 1}, {5, 0}}));

    done(op, TranDeleteNewsArticle,
         {{FieldNewsPath, general}, {FieldNewsArticleId, u32(1)}, {FieldNewsRecursive, u16(1)}});
    after = list(op, general);
    // The recursive delete of 1 takes 3 and 4 along, although they became its replies only through
    // the delete before.
    ASSERT_EQ(after.articles.size(), 1u);
    EXPECT_EQ(after.articles[0].id, 5u);
    EXPECT_EQ(after.articles[0].parent, 0u);
    // Ids are never given again.
    post(op, general, "six", "6");
    EXPECT_EQ(list(op, general).articles.back().id, 6u);
}

TEST_F(ThreadedNewsTest, EveryTransactionIsRefusedWithoutItsPrivilege) {
    start();
    // Each account lacks the one bit its case needs; the default guest reads and posts.
    f.createAccount("nobody", {});
    f.createAccount("reader", {ReadNews});
    f.createAccount("staff", {ReadNews, PostNews, NewsDeleteArticle, NewsCreateCategory,
                              NewsCreateBundle, NewsDeleteBundle, NewsDeleteCategory});
    TestClient op = admin();
    const std::string general = path({"General"});
    post(op, general, "t", "b");
    done(op, TranNewNewsBundle, {{FieldFileName, "B"}});

    // The message table holds CP932, while this server sends UTF-8 to a modern client, so the
    // expected texts are converted first.
    const std::string readRefused = cp932ToUtf8(MessageTable::text(104));
    const std::string postRefused = cp932ToUtf8(MessageTable::text(105));
    const std::vector<F> postFields = {
        {FieldNewsPath, general}, {FieldNewsTitle, "x"}, {FieldNewsArticleData, "y"}};
    // These fields serve the read of an article as well as its delete, since both name it by path
    // and id.
    const std::vector<F> deleteArticle = {{FieldNewsPath, general}, {FieldNewsArticleId, u32(1)}};
    struct Case {
        const char* login;
        uint16_t id;
        std::vector<F> fields;
        std::string refusal;
    };
    const Case cases[] = {
        {"nobody", TranGetNewsCategories, {}, readRefused},
        {"nobody", TranGetNewsArticles, {{FieldNewsPath, general}}, readRefused},
        {"nobody", TranGetNewsArticle, deleteArticle, readRefused},
        {"reader", TranPostNewsArticle, postFields, postRefused},
        {"guest", TranDeleteNewsArticle, deleteArticle, "Access denied"},
        {"guest", TranNewNewsBundle, {{FieldFileName, "X"}}, "Access denied"},
        {"guest", TranNewNewsCategory, {{FieldNewsCategoryName, "X"}}, "Access denied"},
        {"guest", TranDeleteNewsItem, {{FieldNewsPath, general}}, "Access denied"},
    };
    for (const Case& c : cases) {
        // Each case logs in anew, so its refusal depends on that account's rights alone.
        TestClient client = logIn(c.login);
        EXPECT_EQ(errorOf(client, c.id, c.fields), c.refusal) << c.login << " " << c.id;
    }
    // The guest reads and posts as the board's rights let it.
    TestClient guest = logIn("guest");
    done(guest, TranPostNewsArticle, postFields);
    // The two are the administrator's article and this one. The count also shows that the refused
    // post and the refused delete above had no effect.
    EXPECT_EQ(list(guest, general).articles.size(), 2u);

    // Deleting a bundle and deleting a category are two rights.
    f.createAccount("catonly", {NewsDeleteCategory});
    f.createAccount("bundleonly", {NewsDeleteBundle});
    TestClient catOnly = logIn("catonly");
    TestClient bundleOnly = logIn("bundleonly");
    // Each account is first tried on the wrong kind of item, then below on the kind its right
    // covers, so a refusal cannot come from the item being undeletable.
    EXPECT_EQ(errorOf(catOnly, TranDeleteNewsItem, {{FieldNewsPath, path({"B"})}}),
              "Access denied");
    EXPECT_EQ(errorOf(bundleOnly, TranDeleteNewsItem, {{FieldNewsPath, general}}), "Access denied");
    done(bundleOnly, TranDeleteNewsItem, {{FieldNewsPath, path({"B"})}});
    done(catOnly, TranDeleteNewsItem, {{FieldNewsPath, general}});
    // The request gets a statement of its own because the order in which arguments are evaluated
    // is not fixed: mTask must be read after done() has raised it. An empty root answers with
    // success and no fields.
    std::string empty = replyOf(done(op, TranGetNewsCategories, {}));
    EXPECT_EQ(empty, replyBytes(mTask, 0, {}));
}

TEST_F(ThreadedNewsTest, EveryErrorCaseGetsItsTextAndChangesNothing) {
    // The limits are small so that a case can pass each by one: four path elements against 3, a
    // body of 101 bytes against 100, a title of 21 against 20.
    start([](ServerConfig& c) {
        c.maxNewsDepth = 3;
        c.maxNewsArticleSize = 100;
        c.maxNewsTitleSize = 20;
        c.maxNewsArticles = 3;
    });
    TestClient op = admin();
    const std::string general = path({"General"});
    done(op, TranNewNewsBundle, {{FieldFileName, "B"}});
    done(op, TranNewNewsCategory, {{FieldNewsPath, path({"B"})}, {FieldNewsCategoryName, "Other"}});
    post(op, general, "first", "body");
    post(op, path({"B", "Other"}), "elsewhere", "body"); // id 2, in another category

    const std::string tooDeep = u16(4) + std::string(path({"a", "b", "c", "d"})).substr(2);
    // Only one of the 65535 announced elements is there. The case below expects the depth error,
    // so the count must be refused before the elements are read.
    const std::string hugeCount = hex("FF FF 00 00 01") + "a";
    // The second name announces nine bytes and only two follow.
    const std::string cut = hex("00 02 00 00 07") + "General" + hex("00 00 09") + "Ne";
    // One byte more than a name's length byte can state. A name sent by a client is refused when
    // too long, unlike the configured first category, which is cut.
    const std::string longName(256, 'n');
    struct Case {
        const char* what;
        uint16_t id;
        std::vector<F> fields;
        std::string text;
    };
    const Case cases[] = {
        {"no such category",
         TranGetNewsArticles,
         {{FieldNewsPath, path({"Nope"})}},
         "No such bundle or category."},
        {"list of a bundle",
         TranGetNewsArticles,
         {{FieldNewsPath, path({"B"})}},
         "That is not a category."},
        {"list of the root", TranGetNewsArticles, {}, "That is not a category."},
        {"categories of a category",
         TranGetNewsCategories,
         {{FieldNewsPath, general}},
         "That is a category, not a bundle."},
        {"through a category",
         TranGetNewsCategories,
         {{FieldNewsPath, path({"General", "x"})}},
         "No such bundle or category."},
        {"unknown article",
         TranGetNewsArticle,
         {{FieldNewsPath, general}, {FieldNewsArticleId, u32(999)}},
         "No such article in this category."},
        {"article of another category",
         TranGetNewsArticle,
         {{FieldNewsPath, general}, {FieldNewsArticleId, u32(2)}},
         "No such article in this category."},
        {"reply to an unknown article",
         TranPostNewsArticle,
         {{FieldNewsPath, general}, {FieldNewsArticleId, u32(77)}, {FieldNewsTitle, "t"}},
         "No such article in this category."},
        {"reply into another category",
         TranPostNewsArticle,
         {{FieldNewsPath, general}, {FieldNewsArticleId, u32(2)}, {FieldNewsTitle, "t"}},
         "No such article in this category."},
        {"delete of another category's article",
         TranDeleteNewsArticle,
         {{FieldNewsPath, general}, {FieldNewsArticleId, u32(2)}},
         "No such article in this category."},
        {"bundle name taken",
         TranNewNewsBundle,
         {{FieldFileName, "General"}},
         "An item of that name already exists."},
        {"category name taken",
         TranNewNewsCategory,
         {{FieldNewsPath, path({"B"})}, {FieldNewsCategoryName, "Other"}},
         "An item of that name already exists."},
        {"category in a category",
         TranNewNewsCategory,
         {{FieldNewsPath, general}, {FieldNewsCategoryName, "x"}},
         "That is a category, not a bundle."},
        {"empty name", TranNewNewsBundle, {{FieldFileName, ""}}, "The name is empty."},
        {"long name", TranNewNewsBundle, {{FieldFileName, longName}}, "The name is too long."},
        {"delete of the root", TranDeleteNewsItem, {}, "No such bundle or category."},
        {"delete of nothing",
         TranDeleteNewsItem,
         {{FieldNewsPath, path({"Nope"})}},
         "No such bundle or category."},
        {"path too deep",
         TranGetNewsCategories,
         {{FieldNewsPath, tooDeep}},
         "The news path is too deep."},
        {"a count of 65535",
         TranGetNewsArticles,
         {{FieldNewsPath, hugeCount}},
         "The news path is too deep."},
        {"path cut short",
         TranGetNewsArticles,
         {{FieldNewsPath, cut}},
         "The news path is malformed."},
        {"path of one byte",
         TranGetNewsCategories,
         {{FieldNewsPath, "\x01"}},
         "The news path is malformed."},
        {"title too long",
         TranPostNewsArticle,
         {{FieldNewsPath, general}, {FieldNewsTitle, std::string(21, 't')}},
         "The title is too long."},
        {"article too long",
         TranPostNewsArticle,
         {{FieldNewsPath, general},
          {FieldNewsTitle, "t"},
          {FieldNewsArticleData, std::string(101, 'b')}},
         "The article is too long."},
        {"another flavor",
         TranPostNewsArticle,
         {{FieldNewsPath, general}, {FieldNewsTitle, "t"}, {FieldNewsFlavor, "image/png"}},
         "Only text/plain articles are accepted."},
    };
    // All cases share one connection, so a refusal must also leave the client logged in and able
    // to send the next request.
    for (const Case& c : cases)
        EXPECT_EQ(errorOf(op, c.id, c.fields), c.text) << c.what;

    // Depth: a bundle at the limit holds no more; the path that would name it is too deep.
    done(op, TranNewNewsBundle, {{FieldNewsPath, path({"B"})}, {FieldFileName, "C"}});
    // D is the third level, which the limit of 3 still allows.
    done(op, TranNewNewsBundle, {{FieldNewsPath, path({"B", "C"})}, {FieldFileName, "D"}});
    // The path sent has three elements and would pass on its own. It is refused because E would
    // need a fourth.
    EXPECT_EQ(errorOf(op, TranNewNewsCategory,
                      {{FieldNewsPath, path({"B", "C", "D"})}, {FieldNewsCategoryName, "E"}}),
              "The news path is too deep.");
    // A category takes max_news_articles, then no more.
    post(op, general, "second", "b");
    post(op, general, "third", "b");
    // The category already holds first, second and third, which is the configured limit of 3.
    EXPECT_EQ(errorOf(op, TranPostNewsArticle, {{FieldNewsPath, general}, {FieldNewsTitle, "4th"}}),
              "This category is full.");
    // Nothing above changed the tree or the articles.
    auto articles = list(op, general);
    ASSERT_EQ(articles.articles.size(), 3u);
    EXPECT_EQ(articles.articles[0].title, "first");
    EXPECT_EQ(list(op, path({"B", "Other"})).articles.size(), 1u);
    auto root = done(op, TranGetNewsCategories, {});
    ASSERT_TRUE(root);
    // One field for each item of the root: General and B.
    EXPECT_EQ(root->packet.fieldCount(), 2u);
}

TEST_F(ThreadedNewsTest, TheDatabaseSizeLimitRefusesPostsAndCreations) {
    start([](ServerConfig& c) { c.maxThreadedNewsSize = 200000; });
    TestClient op = admin();
    const std::string general = path({"General"});
    const std::string body(60000, 'x');
    std::string last;
    int accepted = 0;
    // Three bodies make 180000 bytes and a fourth would pass the limit, so ten tries are plenty.
    // The loop ends at the first refusal that carries a text.
    for (int i = 0; i < 10 && last.empty(); ++i) {
        auto reply =
            ask(op, TranPostNewsArticle,
                {{FieldNewsPath, general}, {FieldNewsTitle, "big"}, {FieldNewsArticleData, body}});
        ASSERT_TRUE(reply);
        if (reply->packet.errorCode() == 0)
            ++accepted;
        else
            last = reply->text(FieldErrorText).value_or("");
    }
    EXPECT_EQ(last, "The news is full.");
    // The exact number is left open because the database needs room of its own besides the bodies.
    EXPECT_GE(accepted, 1);
    // A refused post must leave nothing behind: the list holds as many articles as were accepted.
    EXPECT_EQ(list(op, general).articles.size(), static_cast<size_t>(accepted));
    uint64_t used = 0;
    f.onServer([&](HLServer& s) { used = s.news()->usedBytes(); });
    EXPECT_LE(used, 200000u);
    // Deleting makes room again.
    done(op, TranDeleteNewsArticle, {{FieldNewsPath, general}, {FieldNewsArticleId, u32(1)}});
    // This post is as large as the refused one, so it can only succeed if the space of the deleted
    // article counts as free again.
    done(op, TranPostNewsArticle,
         {{FieldNewsPath, general}, {FieldNewsTitle, "again"}, {FieldNewsArticleData, body}});
}

TEST_F(ThreadedNewsTest, TheArticleListStopsAtTheFieldLimitWithTheNewestArticles) {
    start([](ServerConfig& c) { c.maxNewsArticles = 1000; });
    // Articles with long titles, straight into the store: 270 or so fit one field.
    f.onServer([](HLServer& s) {
        for (uint32_t i = 1; i <= 400; ++i) {
            NewsPost p;
            // Using i - 1 as the parent relies on the ids counting up from 1 in the new database,
            // in step with the loop.
            p.parent = i > 1 && i % 2 == 0 ? i - 1 : 0; // every even article answers the one before
            std::string title = std::to_string(i) + std::string(200, '.');
            p.title = {title, title};
            p.poster = {"op", "op"};
            p.body = {"b", "b"};
            p.when = std::time(nullptr);
            uint32_t id = 0;
            // A failed ASSERT leaves only this lambda; the test itself would go on.
            ASSERT_EQ(s.news()->post({"General"}, true, p, id), NewsResult::Done);
        }
    });
    TestClient op = admin();
    auto reply = done(op, TranGetNewsArticles, {{FieldNewsPath, path({"General"})}});
    ASSERT_TRUE(reply);
    // The raw field is fetched instead of calling list(), because its size in bytes is needed for
    // the check of the limit below.
    auto field = reply->packet.lastField(FieldNewsArticleList);
    ASSERT_TRUE(field);
    // The length is passed explicitly, as the data contains zero bytes at which a plain C string
    // would end.
    const std::string data(reinterpret_cast<const char*>(field->data()), field->length());
    auto listed = newsbytes::readArticleList(data);
    ASSERT_TRUE(listed.complete);
    ASSERT_GT(listed.articles.size(), 200u);
    // An article with a three-digit id takes 242 bytes: 39 of fixed parts, lengths, poster and
    // flavor, and 203 of title. So 270 articles fit in 65535 bytes and 271 do not.
    ASSERT_LT(listed.articles.size(), 400u);
    // One more article would not have fitted.
    EXPECT_GT(data.size() + 4 + 8 + 4 + 4 + 2 + 1 + 204 + 1 + 2 + 1 + 10 + 2, 65535u);
    // The newest, oldest first; a reply whose parent fell off starts a thread.
    EXPECT_EQ(listed.articles.back().id, 400u);
    // Ids already passed in the list. A parent has to be among them, so a reader going from front
    // to back knows each parent before its replies.
    std::set<uint32_t> seen;
    for (size_t i = 0; i < listed.articles.size(); ++i) {
        const auto& a = listed.articles[i];
        if (i > 0) {
            // No gaps: what is left out comes off the old end, not from the middle.
            EXPECT_EQ(a.id, listed.articles[i - 1].id + 1);
        }
        EXPECT_TRUE(a.parent == 0 || seen.count(a.parent)) << a.id;
        // The check for a parent of 0 above would also accept a list that had lost all its
        // threads, so a reply whose parent is listed must still name it.
        if (a.id % 2 == 0 && seen.count(a.id - 1)) {
            EXPECT_EQ(a.parent, a.id - 1);
        }
        seen.insert(a.id);
    }
    EXPECT_EQ(listed.articles.front().parent, 0u);
}

// Modern clients take UTF-8 or, with modern_text cp932, the CP932 bytes: one database serves
// both, each post kept as its sender wrote it and read by each in its own encoding.
TEST_F(ThreadedNewsTest, APostIsKeptAsSentAndReadInEachClientsEncoding) {
    // 山田 and こんにちは in both forms.
    const std::string nameCP932 = "\x8E\x52\x93\x63", nameUtf8 = "\xE5\xB1\xB1\xE7\x94\xB0";
    const std::string helloCP932 = "\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD";
    const std::string helloUtf8 = "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF";
    const std::string general = path({"General"});
    struct Encoding {
        bool utf8;
        std::string name, hello;
    };
    const Encoding encodings[] = {{true, nameUtf8, helloUtf8}, {false, nameCP932, helloCP932}};
    // The account is created in the first run only, since it outlives the restarts, as the news
    // database does.
    bool first = true;
    // Restarts the server on the same data with the given encoding for modern clients, and logs in
    // with the name written in that encoding.
    auto run = [&](const Encoding& e) {
        f.stop();
        start([&](ServerConfig& c) { c.modernTextUtf8 = e.utf8; });
        if (first)
            f.createAccount("poster", {ReadNews, PostNews, AnyName, NewsCreateCategory});
        first = false;
        return logIn("poster", "", kModern, e.name);
    };
    // Each posts a title and a body with a line feed, and the UTF-8 one names a category.
    for (const Encoding& e : encodings) {
        TestClient c = run(e);
        // The line feed sent here comes back as a carriage return, which the reading rounds below
        // expect.
        post(c, general, e.hello, e.hello + "\n" + e.hello);
        if (e.utf8)
            done(c, TranNewNewsCategory, {{FieldNewsCategoryName, e.hello}});
    }
    // Both posts are read in both encodings, so each text is seen once as it was sent and once
    // converted.
    for (const Encoding& e : encodings) {
        TestClient c = run(e);
        const std::string body = e.hello + "\r" + e.hello;
        auto listed = list(c, general);
        ASSERT_EQ(listed.articles.size(), 2u);
        for (uint32_t id : {1u, 2u}) {
            // The UTF-8 post came first and has id 1, the CP932 post id 2; the list is in that
            // order, so id - 1 is the index.
            const auto& a = listed.articles[id - 1];
            EXPECT_EQ(a.title, e.hello);
            EXPECT_EQ(a.poster, e.name);
            // The listed size must fit the text as this client receives it, not as it was stored:
            // 31 bytes in UTF-8, 21 in CP932.
            EXPECT_EQ(a.size, body.size());
            auto data = article(c, general, id);
            ASSERT_TRUE(data);
            EXPECT_EQ(data->text(FieldNewsTitle), e.hello);
            EXPECT_EQ(data->text(FieldNewsPoster), e.name);
            EXPECT_EQ(data->text(FieldNewsArticleData), body);
        }
        // Each finds the category by the bytes it writes.
        done(c, TranGetNewsArticles, {{FieldNewsPath, path({e.hello})}});
    }
    // Clients before 1.5 get no answer, as they always got.
    TestClient old = logIn("poster", "", kOld, "o");
    ASSERT_TRUE(old.send(request(TranGetNewsCategories, 3, {})));
    // Other transactions may still arrive, so everything is read until none comes, and only a
    // reply to task 3 counts as a failure.
    while (auto t = old.readTransaction(200))
        EXPECT_FALSE(t->isReply() && t->packet.taskNumber() == 3);
}

TEST_F(ThreadedNewsTest, PostsRacingDeletesNeverLeaveAReplyWithoutItsParent) {
    start([](ServerConfig& c) { c.maxNewsArticles = 5000; });
    TestClient poster = admin();
    TestClient deleter = admin();
    const std::string general = path({"General"});
    for (uint32_t round = 0; round < 20; ++round) {
        post(poster, general, "thread", "t");
        // The new thread has the highest id and is therefore last in the list.
        uint32_t thread = list(poster, general).articles.back().id;
        // Replies to the thread go out while the thread is being deleted with them.
        for (int i = 0; i < 8; ++i)
            ASSERT_TRUE(poster.send(request(TranPostNewsArticle, 5000 + i,
                                            {{FieldNewsPath, general},
                                             {FieldNewsArticleId, u32(thread)},
                                             {FieldNewsTitle, "re"}})));
        // Sent on a second connection while the eight replies may still be on their way, so the
        // delete can fall before, between or after them. Even rounds delete the thread alone, odd
        // rounds take its replies too.
        done(deleter, TranDeleteNewsArticle,
             {{FieldNewsPath, general},
              {FieldNewsArticleId, u32(thread)},
              {FieldNewsRecursive, u16(round % 2)}});
        // All eight answers are taken before the next round; one left over would be mistaken for
        // the answer to that round's first request.
        for (int i = 0; i < 8; ++i) {
            auto reply = poster.waitFor(0);
            ASSERT_TRUE(reply);
            // Either outcome is right, depending on whether the reply or the delete came first.
            // Only the reason for a refusal is fixed.
            if (reply->packet.errorCode() != 0) {
                EXPECT_EQ(reply->text(FieldErrorText), "No such article in this category.");
            }
        }
    }
    auto all = list(poster, general);
    std::set<uint32_t> ids;
    for (const auto& a : all.articles)
        ids.insert(a.id);
    for (const auto& a : all.articles) {
        // The parent is read from each article and not from the list, because the list shows a
        // reply whose parent it lacks as a thread start and could hide a lost one.
        auto data = article(poster, general, a.id);
        ASSERT_TRUE(data);
        // At most 180 articles are posted here, so 99999 is no real id and a reply without the
        // field fails the check.
        uint32_t parent = data->integer(FieldNewsParent).value_or(99999);
        EXPECT_TRUE(parent == 0 || ids.count(parent)) << a.id << " has lost parent " << parent;
    }
}

TEST_F(ThreadedNewsTest, BrowsingTheNewsIsNoFloodButPostingStillIs) {
    // The 20 browsing requests below are far more than the limit of 5, so they can all succeed
    // only if they are not counted.
    start([](ServerConfig& c) { c.floodCount = 5; });
    TestClient guest = logIn("guest");
    const std::string general = path({"General"});
    for (int i = 0; i < 10; ++i) {
        done(guest, TranGetNewsCategories, {});
        done(guest, TranGetNewsArticles, {{FieldNewsPath, general}});
    }
    // The server may close the connection before all ten are sent. A failed send is then the
    // expected end of the loop, not an error of the test.
    for (int i = 0; i < 10 && guest.isOpen(); ++i)
        if (!guest.send(request(TranPostNewsArticle, 900 + i,
                                {{FieldNewsPath, general}, {FieldNewsTitle, "t"}})))
            break;
    EXPECT_TRUE(guest.waitClosed());
}

TEST_F(ThreadedNewsTest, ANewsDatabaseThatCannotBeOpenedLeavesTheServerRunning) {
    // A directory stands where the database file should be, so opening it fails.
    std::filesystem::create_directory(f.dir() / "data/not-a-file.sqlite3");
    start([&](ServerConfig& c) { c.threadedNewsPath = f.dir() / "data/not-a-file.sqlite3"; });
    TestClient op = admin();
    // The administrator could log in, so the server is up, and a news request gets an error in
    // place of silence.
    EXPECT_EQ(errorOf(op, TranGetNewsCategories, {}), "There is no news on this server.");
    EXPECT_NE(f.log("error.log").find("threaded news unavailable"), std::string::npos);
}

// kill -9 during a burst of posts: every post the server acknowledged is there after a restart,
// and the database opens.
TEST(ThreadedNewsCrashTest, AKilledServerLosesNoAcknowledgedPost) {
    TempDir dir;
    prepareWorkingFolder(dir.path());
    const uint16_t port = freePortBlock();
    { std::ofstream(dir / "data/varnel.ini") << testProfile(port); }
    // A failed ASSERT in here returns from this lambda only, and the test continues after the
    // call.
    auto loggedIn = [&](TestClient& client) {
        ASSERT_TRUE(client.connect(port) && client.handshake());
        auto reply = client.login("op", std::string("admin"), kTestAdminPassword, kModern);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->packet.errorCode(), 0u);
    };
    const std::string general = path({"General"});
    auto postRequest = [&](uint32_t n) {
        // The task number is also part of the title. A reply carries only the number, and that is
        // enough to tell which post it acknowledges.
        return request(TranPostNewsArticle, n,
                       {{FieldNewsPath, general},
                        {FieldNewsTitle, "post " + std::to_string(n)},
                        {FieldNewsArticleData, std::string(500, 'a' + n % 26)}});
    };
    std::set<std::string> acknowledged;
    {
        ServerProcess server(dir.path(), {});
        ASSERT_TRUE(server.waitListening(port));
        TestClient client;
        loggedIn(client);
        // Eight posts in flight at a time; the kill comes after the 150th answer, with more on
        // their way.
        uint32_t sent = 0;
        for (; sent < 8; ++sent)
            ASSERT_TRUE(client.send(postRequest(sent + 1)));
        // Each answer is followed by one more post, which keeps eight unanswered. After 150
        // answers 158 have been sent.
        while (acknowledged.size() < 150) {
            auto reply = client.waitFor(0);
            ASSERT_TRUE(reply);
            ASSERT_EQ(reply->packet.errorCode(), 0u);
            acknowledged.insert("post " + std::to_string(reply->packet.taskNumber()));
            ++sent;
            ASSERT_TRUE(client.send(postRequest(sent)));
        }
        // SIGKILL cannot be caught, so the server gets no chance to finish or write anything. The
        // wait lets the process end before the next one takes over its port and database.
        server.signal(SIGKILL);
        server.wait();
    }
    ServerProcess server(dir.path(), {});
    ASSERT_TRUE(server.waitListening(port));
    TestClient client;
    loggedIn(client);
    ASSERT_TRUE(client.send(request(TranGetNewsArticles, 2, {{FieldNewsPath, general}})));
    auto reply = client.waitFor(0);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->packet.errorCode(), 0u);
    // A missing field gives an empty text, which reads as an incomplete list and so fails the
    // check below.
    auto listed = newsbytes::readArticleList(reply->text(FieldNewsArticleList).value_or(""));
    ASSERT_TRUE(listed.complete);
    std::set<std::string> kept;
    for (const auto& a : listed.articles)
        kept.insert(a.title);
    for (const std::string& title : acknowledged)
        EXPECT_TRUE(kept.count(title)) << title << " was acknowledged and lost";
    // Unanswered posts may have been stored or not. With 150 acknowledged and 8 in flight, at most
    // 158 can be there.
    EXPECT_LE(kept.size(), acknowledged.size() + 8);
    server.signal();
    // Ended by the default signal, the server must exit with 0, so the restart on the killed
    // server's data also leads to an orderly end.
    EXPECT_EQ(server.wait(), 0);
}

} // namespace
