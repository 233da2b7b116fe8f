/*
 * Answers the threaded news requests of modern clients: listing, reading, posting, creating and
 * deleting. Each handler first checks the privilege and the fields where the connection is at
 * hand, and turns the path into keys the store can match. It then copies what it needs into a
 * query that answerFromStore queues for the news thread, so a query holds no reference to the
 * client or the request. The result comes back through the server by the client's serial, and an
 * outcome other than Done becomes an error reply. A refused request is answered during the checks,
 * so a handler that gets no fields back simply returns.
 */
#include "server/handlers/ThreadedNewsHandlers.h"

#include "accounts/AccessBits.h"
#include "news/NewsStore.h"
#include "news/NewsWire.h"
#include "protocol/Charset.h"
#include "protocol/HLPacket.h"
#include "protocol/HLProtocol.h"
#include "server/HLClient.h"
#include "server/HLServer.h"
#include "storage/TextFile.h"

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace {

// The clients that ask for threaded news read English; ASCII needs no conversion either way.
constexpr std::string_view kNoNews = "There is no news on this server.";
constexpr std::string_view kBusy = "Too many news requests at once.";
constexpr std::string_view kAccessDenied = "Access denied";
constexpr std::string_view kMalformedPath = "The news path is malformed.";
constexpr std::string_view kTooDeep = "The news path is too deep.";
constexpr std::string_view kTitleTooLong = "The title is too long.";
constexpr std::string_view kArticleTooLong = "The article is too long.";
constexpr std::string_view kOnlyPlainText = "Only text/plain articles are accepted.";
constexpr std::string_view kNoName = "The name is empty.";
constexpr std::string_view kNameTooLong = "The name is too long.";
constexpr std::string_view kTaskError = "Task Error";

// Requests of one client on the news thread at once; more are refused.
constexpr unsigned kMaxPendingNewsRequests = 16;

// The views point at string literals, so they stay valid after the call. Done shares the fallback
// only to complete the switch; answerFromStore asks for a text only on other results.
std::string_view resultText(NewsResult result) {
    switch (result) {
    case NewsResult::NotFound:
        return "No such bundle or category.";
    case NewsResult::NotBundle:
        return "That is a category, not a bundle.";
    case NewsResult::NotCategory:
        return "That is not a category.";
    case NewsResult::NoArticle:
        return "No such article in this category.";
    case NewsResult::NameTaken:
        return "An item of that name already exists.";
    case NewsResult::TooDeep:
        return kTooDeep;
    case NewsResult::DatabaseFull:
        return "The news is full.";
    case NewsResult::CategoryFull:
        return "This category is full.";
    case NewsResult::BundleFull:
        return "This bundle is full.";
    case NewsResult::Denied:
        return kAccessDenied;
    case NewsResult::Done:
    case NewsResult::Failed:
        break;
    }
    // Failed ends here: the client gets the general text, with no word of the cause.
    return kTaskError;
}

// A query for the news thread: fills the reply (in the client's form) when it returns Done.
using NewsQuery = std::function<NewsResult(NewsStore& store, HLPacket& reply)>;

// Runs query on the news thread and sends its answer, or the error its result names, to the
// client through the loop: a slow disk holds up nobody's chat.
void answerFromStore(HLClient& client, const HLPacket& request, NewsQuery query) {
    HLServer& server = client.server();
    NewsStore* store = server.news();
    if (!store) {
        client.sendErrorText(kNoNews, request);
        return;
    }
    // The count is per connection. With 16 requests pending the next one is refused, until the
    // answer to one of them has been handed to the client.
    if (client.pendingNewsRequests() >= kMaxPendingNewsRequests) {
        client.sendErrorText(kBusy, request);
        return;
    }
    // Taken out now because the query may run after the request is gone; the reply needs only this
    // number to be matched to its request.
    const uint32_t task = request.taskNumber();
    // The client is captured as its serial, not by reference, since the connection may end while
    // the query waits. The server and the store are captured by address and so must outlive the
    // queued work.
    bool queued = server.newsWork().submit(
        [&server, store, serial = client.serial(), task, query = std::move(query)] {
            auto reply = std::make_shared<HLPacket>(kReplyTypeWord, task, 0);
            NewsResult result = query(*store, *reply);
            // A fresh packet replaces the reply, so whatever the query had added before it failed
            // is not sent along with the error.
            if (result != NewsResult::Done) {
                *reply = HLPacket(kReplyTypeWord, task, 1);
                std::string_view text = resultText(result);
                reply->addTextField(FieldErrorText, text);
            }
            // The counter is lowered in the posted callback rather than on the news thread, so
            // that thread never touches the client. The packet goes out as it is because the query
            // already filled it in the client's form.
            server.postToClient(serial, [reply](HLClient& c) {
                --c.pendingNewsRequests();
                c.sendAsIs(*reply);
            });
        });
    if (!queued) {
        client.sendErrorText(kBusy, request);
        return;
    }
    // Raised only once the queue has taken the work: a refused submit leaves the count alone, and
    // each raise is matched by the one decrement in the posted callback.
    ++client.pendingNewsRequests();
    client.replyLater();
}

// The request's fields, or none once a malformed or too deep path has been answered.
std::optional<NewsRequest> readRequest(HLClient& client, const HLPacket& request) {
    NewsRequest fields = readNewsRequest(request, client.server().config().maxNewsDepth);
    switch (fields.path.problem) {
    case NewsPathProblem::None:
        return fields;
    case NewsPathProblem::Malformed:
        client.sendErrorText(kMalformedPath, request);
        break;
    case NewsPathProblem::TooDeep:
        client.sendErrorText(kTooDeep, request);
        break;
    }
    // Both problem cases arrive here with their error already sent, so the caller must not answer
    // again.
    return std::nullopt;
}

// Text the client sent, in both forms, neither longer than maxBytes (an old client's bytes may
// grow when they become UTF-8; the cut falls between characters).
NewsText sentText(const HLClient& client, std::string_view bytes, size_t maxBytes) {
    HLClient::ClientText text = client.readText(bytes, maxBytes);
    return {std::move(text.cp932), std::string(cutAtCharacter(text.utf8, maxBytes))};
}

// The path's names in the form the store matches for this client: what it sends read as it
// writes text, as the names it created were.
NewsPath storeKeys(const HLClient& client, const NewsPath& path) {
    NewsPath keys;
    for (const std::string& name : path) {
        // The conversion and limit are those createItem uses for a new name. If they differed, a
        // name that was cut or converted on creation would no longer match when a client sends it
        // in a path.
        NewsText text = sentText(client, name, kMaxNewsNameBytes);
        // The choice must agree with the utf8 flag the handlers pass to the store beside these
        // keys. Both come from takesUtf8.
        keys.push_back(client.takesUtf8() ? text.utf8 : text.cp932);
    }
    return keys;
}

// The checks and the read of a request that needs one privilege: the fields with the path's
// keys, or none once the refusal (if any) is sent.
std::optional<NewsRequest> checkedRequest(HLClient& client, const HLPacket& request, bool allowed,
                                          std::function<void()> refuse) {
    // Only clients of 1.5 on have threaded news; the others get what they always got: nothing.
    if (!client.isModern())
        return std::nullopt;
    // The privilege comes before the path is read, so a client without it gets the same refusal
    // for a good path as for a malformed one.
    if (!allowed) {
        refuse();
        return std::nullopt;
    }
    auto fields = readRequest(client, request);
    if (fields)
        fields->path.elements = storeKeys(client, fields->path.elements);
    return fields;
}

// The lambda may capture by reference because checkedRequest calls it, if at all, before
// returning. The refusal is the one handleGetNews gives for the same privilege.
std::optional<NewsRequest> readerRequest(HLClient& client, const HLPacket& request) {
    return checkedRequest(client, request, client.user().has(ReadNews),
                          [&] { client.sendError(104, request); });
}

// For the rights that have no numbered error here: the refusal is sent as text, the same one the
// store's Denied result produces.
std::optional<NewsRequest> privilegedRequest(HLClient& client, const HLPacket& request,
                                             bool allowed) {
    return checkedRequest(client, request, allowed,
                          [&] { client.sendErrorText(kAccessDenied, request); });
}

void addInt32(HLPacket& reply, uint16_t id, uint32_t value) {
    reply.addIntField(id, value, 4);
}

// 381 and 382: a named item in the bundle of the path.
void createItem(HLClient& client, HLPacket& request, unsigned bit, NewsItemKind kind) {
    auto fields = privilegedRequest(client, request, client.user().has(bit));
    if (!fields)
        return;
    // The request has a separate field for each kind, so a category name sent with a bundle
    // request is ignored. The reference stays good because only the path is moved out of the
    // fields below.
    const std::string& sent =
        kind == NewsItemKind::Bundle ? fields->bundleName : fields->categoryName;
    if (sent.empty()) {
        client.sendErrorText(kNoName, request);
        return;
    }
    // Measured on the bytes as sent. Without this test sentText would shorten the name silently
    // and the item would appear under a name the client did not choose; a name of exactly the
    // limit passes.
    if (sent.size() > kMaxNewsNameBytes) {
        client.sendErrorText(kNameTooLong, request);
        return;
    }
    NewsText name = sentText(client, sent, kMaxNewsNameBytes);
    answerFromStore(client, request,
                    [path = std::move(fields->path.elements), utf8 = client.takesUtf8(), kind,
                     name = std::move(name)](NewsStore& store, HLPacket&) {
                        return store.create(path, utf8, kind, name, utf8);
                    });
}

} // namespace

void handleGetNewsCategories(HLClient& client, HLPacket& request) {
    auto fields = readerRequest(client, request);
    if (!fields)
        return;
    answerFromStore(client, request,
                    [path = std::move(fields->path.elements),
                     utf8 = client.takesUtf8()](NewsStore& store, HLPacket& reply) {
                        std::vector<std::string> entries;
                        NewsResult result = store.categoryList(path, utf8, entries);
                        // Runs whatever the result was; on a failure answerFromStore discards
                        // these entries with the rest of the reply.
                        for (const std::string& entry : entries)
                            reply.addField(FieldNewsCategoryEntry, entry.size(), entry.data());
                        return result;
                    });
}

void handleGetNewsArticles(HLClient& client, HLPacket& request) {
    auto fields = readerRequest(client, request);
    if (!fields)
        return;
    answerFromStore(client, request,
                    [path = std::move(fields->path.elements),
                     utf8 = client.takesUtf8()](NewsStore& store, HLPacket& reply) {
                        std::string data;
                        NewsResult result = store.articleList(path, utf8, data);
                        // The whole list travels in one field, added on Done even when the data is
                        // empty.
                        if (result == NewsResult::Done)
                            reply.addField(FieldNewsArticleList, data.size(), data.data());
                        return result;
                    });
}

void handleGetNewsArticle(HLClient& client, HLPacket& request) {
    auto fields = readerRequest(client, request);
    if (!fields)
        return;
    // Articles have one flavor; a request for another gets the article without its text.
    bool withText = !fields->flavor || *fields->flavor == kNewsFlavor;
    answerFromStore(client, request,
                    [path = std::move(fields->path.elements), utf8 = client.takesUtf8(),
                     id = fields->articleId, withText](NewsStore& store, HLPacket& reply) {
                        NewsArticle article;
                        // The flag covers the article's texts as well as the path: they are added
                        // below without conversion, so the store has to deliver them in the
                        // client's form.
                        NewsResult result = store.article(path, utf8, id, article);
                        if (result != NewsResult::Done)
                            return result;
                        reply.addTextField(FieldNewsTitle, article.title);
                        reply.addTextField(FieldNewsPoster, article.poster);
                        reply.addField(FieldNewsDate, article.date.size(), article.date.data());
                        addInt32(reply, FieldNewsPrevious, article.previous);
                        addInt32(reply, FieldNewsNext, article.next);
                        addInt32(reply, FieldNewsParent, article.parent);
                        addInt32(reply, FieldNewsFirstReply, article.firstReply);
                        // Names the flavor the article has, not the one asked for. A request for
                        // another flavor thus sees from this field why the text is absent.
                        reply.addTextField(FieldNewsFlavor, kNewsFlavor);
                        if (withText)
                            reply.addTextField(FieldNewsArticleData, article.body);
                        return result;
                    });
}

void handlePostNewsArticle(HLClient& client, HLPacket& request) {
    // Calls checkedRequest directly because posting has its own numbered error, the one
    // handlePostNews uses.
    auto fields = checkedRequest(client, request, client.user().has(PostNews),
                                 [&] { client.sendError(105, request); });
    if (!fields)
        return;
    const ServerConfig& config = client.server().config();
    // The configured limits apply to the bytes as sent, before any conversion, and a size equal to
    // the limit is accepted.
    if (fields->title.size() > config.maxNewsTitleSize) {
        client.sendErrorText(kTitleTooLong, request);
        return;
    }
    if (fields->body.size() > config.maxNewsArticleSize) {
        client.sendErrorText(kArticleTooLong, request);
        return;
    }
    // A post that names no flavor is taken as plain text. Unlike a read, which still answers with
    // the article's other fields, a post in another flavor is refused outright.
    if (fields->flavor && *fields->flavor != kNewsFlavor) {
        client.sendErrorText(kOnlyPlainText, request);
        return;
    }
    NewsPost post;
    // For a post the article id in the request means the article being answered, not the new one.
    post.parent = fields->articleId;
    post.flags = fields->flags;
    post.title = sentText(client, fields->title, kMaxNewsNameBytes);
    // The poster comes from the connection, not from the request, so a client cannot sign an
    // article with a name other than the one it shows.
    post.poster = {client.displayName(),
                   std::string(cutAtCharacter(client.displayNameUtf8(), kMaxNewsNameBytes))};
    post.body = sentText(client, fields->body, kMaxNewsFieldBytes);
    // Stored with the line ends every Hotline text has.
    post.body.cp932 = toCarriageReturns(post.body.cp932);
    post.body.utf8 = toCarriageReturns(post.body.utf8);
    post.sentUtf8 = client.takesUtf8();
    // The time of receipt: waiting in the news queue does not shift the article's date.
    post.when = std::time(nullptr);
    answerFromStore(client, request,
                    [path = std::move(fields->path.elements), utf8 = client.takesUtf8(),
                     post = std::move(post)](NewsStore& store, HLPacket&) {
                        uint32_t id = 0;
                        // The new article's number is not passed on; success is a reply without
                        // fields.
                        return store.post(path, utf8, post, id);
                    });
}

void handleDeleteNewsArticle(HLClient& client, HLPacket& request) {
    auto fields = privilegedRequest(client, request, client.user().has(NewsDeleteArticle));
    if (!fields)
        return;
    answerFromStore(client, request,
                    [path = std::move(fields->path.elements), utf8 = client.takesUtf8(),
                     id = fields->articleId,
                     recursive = fields->recursive](NewsStore& store, HLPacket&) {
                        // The store is given no user, so authorship plays no part: a poster
                        // without the delete right was already refused above, even for an article
                        // of their own.
                        return store.deleteArticle(path, utf8, id, recursive);
                    });
}

void handleNewNewsBundle(HLClient& client, HLPacket& request) {
    // The right and the kind must be changed together: the kind also selects which name field
    // createItem reads.
    createItem(client, request, NewsCreateBundle, NewsItemKind::Bundle);
}

void handleNewNewsCategory(HLClient& client, HLPacket& request) {
    createItem(client, request, NewsCreateCategory, NewsItemKind::Category);
}

void handleDeleteNewsItem(HLClient& client, HLPacket& request) {
    // Which of the two rights counts depends on what the path names, which the store knows.
    bool mayBundle = client.user().has(NewsDeleteBundle);
    bool mayCategory = client.user().has(NewsDeleteCategory);
    // Either right is enough to get this far. A client with only the category right passes with
    // mayBundle false and mayCategory true, and both flags go to the store for the final decision.
    // A Denied from there reads the same to the client as a refusal here.
    auto fields = privilegedRequest(client, request, mayBundle || mayCategory);
    if (!fields)
        return;
    answerFromStore(client, request,
                    [path = std::move(fields->path.elements), utf8 = client.takesUtf8(), mayBundle,
                     mayCategory](NewsStore& store, HLPacket&) {
                        return store.remove(path, utf8, mayBundle, mayCategory);
                    });
}
