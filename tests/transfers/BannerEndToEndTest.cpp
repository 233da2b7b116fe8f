// The server banner through a running server: its type in the agreement transaction, the
// answer to 212 and the raw file on the transfer port whatever the hello's type word; no banner,
// a file that is no image, and a banner removed or changed while the server runs.
#include "TransferFixture.h"

#include "files/BannerImage.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace transfertest;

namespace {

const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + patterned(3000, 4);
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + patterned(500, 5);

class BannerTest : public TransferTest {
protected:
    void startWithBanner(const std::string& path) {
        startServer([&](ServerConfig& c) { c.bannerPath = path; });
    }

    // A client of today (version 190) logged in; agreement is its 109.
    TestClient modern(std::optional<ReceivedTransaction>& agreement) {
        TestClient c = f.connect();
        EXPECT_TRUE(c.send(TestClient::loginRequest("modern", std::nullopt, "", 190)));
        agreement = c.waitFor(TranShowAgreement);
        return c;
    }

    // The reply to 212, as it came.
    std::optional<ReceivedTransaction> askBanner(TestClient& c) {
        if (!c.send(HLPacket(TranDownloadBanner, ++mTask)))
            return std::nullopt;
        for (auto t = c.waitFor(0); t; t = c.waitFor(0))
            if (t->packet.taskNumber() == mTask)
                return t;
        return std::nullopt;
    }

    // Every byte the transfer port sends for reference after this hello type word.
    std::optional<std::string> fetch(uint32_t reference, uint16_t typeWord) {
        TransferClient transfer;
        EXPECT_TRUE(transfer.connect(transferPort()));
        EXPECT_TRUE(transfer.sendRaw("HTXF" + u32(reference) + u32(0) + u16(typeWord) + u16(0)));
        return transfer.readUntilClosed(3000);
    }

    std::string banner() const { return f.dir() / "data/banner"; }
};

TEST(BannerImageTest, TypeFromTheFirstBytes) {
    struct Case {
        std::string first;
        BannerType type;
    } cases[] = {
        {"\xFF\xD8\xFF\xE0", BannerType::Jpeg},
        {"GIF87a...", BannerType::Gif},
        {"GIF89a", BannerType::Gif},
        {"\x89PNG\r\n\x1A\n", BannerType::Png},
        {"\x89PNG\r\n", BannerType::None},
        {"BM6\x0C", BannerType::None},
        {"GIF88a", BannerType::None},
        {"\xFF\xD8", BannerType::None},
        {"", BannerType::None},
        {"banner.jpg", BannerType::None},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bannerTypeOf(c.first), c.type) << c.first;
}

TEST_F(BannerTest, FetchedByEitherHelloAndNamedInTheAgreement) {
    writeFile(f.dir() / "data/banner", kPng);
    // Relative, as every path setting is read: from the working folder.
    CurrentFolder working(f.dir().path());
    startWithBanner("data/banner");

    std::optional<ReceivedTransaction> agreement;
    TestClient c = modern(agreement);
    ASSERT_TRUE(agreement);
    EXPECT_EQ(agreement->integer(FieldNoAgreement), 1u);
    auto type = agreement->packet.lastField(FieldBannerType);
    ASSERT_TRUE(type);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(type->data()), type->length()), u16(7));

    for (uint16_t typeWord : {0, 2}) {
        SCOPED_TRACE(typeWord);
        auto reply = askBanner(c);
        ASSERT_TRUE(reply);
        auto reference = reply->integer(FieldTransferRef);
        ASSERT_TRUE(reference);
        EXPECT_EQ(bytesOf(*reply),
                  replyBytes(mTask, 0,
                             {{FieldTransferRef, u32(*reference)},
                              {FieldTransferSize, u32(static_cast<uint32_t>(kPng.size()))}}));
        EXPECT_EQ(fetch(*reference, typeWord), kPng);
        EXPECT_EQ(fetch(*reference, typeWord), "") << "a reference is used once";
    }

    // Old clients' agreement stays as it was.
    writeFile(f.dir() / "data/Agreement.txt", "Welcome!");
    TestClient old = f.connect();
    ASSERT_TRUE(old.send(TestClient::loginRequest("old", std::nullopt)));
    auto oldAgreement = old.waitFor(TranShowAgreement);
    ASSERT_TRUE(oldAgreement);
    EXPECT_FALSE(oldAgreement->packet.lastField(FieldBannerType));
}

TEST_F(BannerTest, WithoutABannerTheErrorHasNoText) {
    writeFile(banner(), "just text");
    startWithBanner(banner());
    EXPECT_TRUE(logged("error.log", "not a JPEG, GIF or PNG image"));
    // Then none at all, as a reread of the settings finds it.
    for (const char* what : {"not an image", "none set"}) {
        SCOPED_TRACE(what);
        std::optional<ReceivedTransaction> agreement;
        TestClient c = modern(agreement);
        ASSERT_TRUE(agreement);
        EXPECT_FALSE(agreement->packet.lastField(FieldBannerType));
        auto reply = askBanner(c);
        ASSERT_TRUE(reply);
        EXPECT_EQ(bytesOf(*reply), replyBytes(mTask, 1, {}));
        f.onServer([](HLServer& s) {
            s.config().bannerPath.clear();
            s.configurationChanged();
        });
    }
}

TEST_F(BannerTest, ABannerChangedOrRemovedWhileRunning) {
    writeFile(banner(), kPng);
    startWithBanner(banner());
    std::optional<ReceivedTransaction> agreement;
    TestClient c = modern(agreement);

    // Changed between the answer and the fetch: the size told no longer holds, nothing is sent.
    auto before = askBanner(c);
    ASSERT_TRUE(before && before->integer(FieldTransferRef));
    writeFile(banner(), kJpeg);
    EXPECT_EQ(fetch(*before->integer(FieldTransferRef), 0), "");
    // Asked again, it is the new file; a reread names its type.
    auto after = askBanner(c);
    ASSERT_TRUE(after && after->integer(FieldTransferRef));
    EXPECT_EQ(after->integer(FieldTransferSize), kJpeg.size());
    EXPECT_EQ(fetch(*after->integer(FieldTransferRef), 0), kJpeg);
    f.onServer([](HLServer& s) { s.configurationChanged(); });
    std::optional<ReceivedTransaction> reread;
    TestClient next = modern(reread);
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->integer(FieldBannerType), 3u);

    // Replaced by a fifo: nothing is sent, and the worker does not wait for a writer.
    auto beforeFifo = askBanner(c);
    ASSERT_TRUE(beforeFifo && beforeFifo->integer(FieldTransferRef));
    ASSERT_EQ(::unlink(banner().c_str()), 0);
    ASSERT_EQ(::mkfifo(banner().c_str(), 0600), 0);
    EXPECT_EQ(fetch(*beforeFifo->integer(FieldTransferRef), 0), "");
    // A worker stuck opening it is let go, so that the server can stop.
    const int writer = ::open(banner().c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0)
        ::close(writer);

    // Removed: no banner, until a file is there again.
    ASSERT_EQ(::unlink(banner().c_str()), 0);
    auto gone = askBanner(c);
    ASSERT_TRUE(gone);
    EXPECT_EQ(bytesOf(*gone), replyBytes(mTask, 1, {}));
}

} // namespace
