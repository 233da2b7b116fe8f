// Transfers on the TLS transfer port (the TLS port + 1) are those of the plain one: the same
// bytes down, the same files up, the same claims and caps; only the line is encrypted.
#include "TransferFixture.h"

#include "accounts/AccessBits.h"
#include "net/TlsHandshakeWatch.h"

#include <gtest/gtest.h>

using namespace transfertest;

namespace {

using namespace std::chrono_literals;

class TlsTransferTest : public TransferTest {
protected:
    ~TlsTransferTest() override { TlsHandshakeWatch::setDeadlineForTesting(0ms); }
    void startTls() {
        startServer([](ServerConfig& c) { c.tlsPort = ServerConfig::kTlsPortFollows; });
        f.connectOverTls(true);
        mTls = true;
    }
};

TEST_F(TlsTransferTest, DownloadsAreTheBytesOfThePlainPort) {
    startTls();
    // Several library writes and file reads, and a size no record size divides.
    const std::string big = patterned(3 * 1024 * 1024 + 77);
    file("big", big);
    TestClient client = user("dl", {DownloadFile});
    struct Case {
        std::optional<uint32_t> offset;
        bool raw;
    } cases[] = {{std::nullopt, false}, {1000001, false}, {std::nullopt, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset.value_or(0));
        mTls = true;
        auto secure = download(client, "big", {}, c.offset, c.raw);
        mTls = false;
        auto plain = download(client, "big", {}, c.offset, c.raw);
        ASSERT_TRUE(secure && plain);
        EXPECT_EQ(secure->size(), plain->size());
        EXPECT_TRUE(*secure == *plain);
        EXPECT_EQ(secure->substr(secure->size() - 100), big.substr(big.size() - 100));
    }
    EXPECT_TRUE(idle());
}

TEST_F(TlsTransferTest, UploadsTakeTheirFinalName) {
    startTls();
    folder("Uploads");
    TestClient client = user("up", {UploadFile});
    unsigned seed = 0;
    // Glued: the opening and the first bytes of the stream arrive in one record.
    for (bool glued : {false, true}) {
        SCOPED_TRACE(glued);
        const std::string name = glued ? "glued" : "apart";
        const std::string data = patterned(1500000, ++seed);
        const std::string stream = uploadStream("zzzz", name, data);
        Ticket ticket = askUpload(client, name, {"Uploads"}, static_cast<uint32_t>(stream.size()));
        ASSERT_TRUE(ticket.accepted()) << ticket.error.value_or("no reply");
        TransferClient transfer;
        ASSERT_TRUE(transfer.connectTls(transferPort()));
        const std::string opening =
            TransferClient::handshakeBytes(*ticket.reference, static_cast<uint32_t>(stream.size()));
        if (glued) {
            ASSERT_TRUE(transfer.sendRaw(opening + stream));
        } else {
            ASSERT_TRUE(transfer.sendRaw(opening));
            ASSERT_TRUE(transfer.sendRaw(stream));
        }
        EXPECT_TRUE(transfer.waitClosed(5000));
        ASSERT_TRUE(idle());
        EXPECT_TRUE(fileContents(at("Uploads/" + name)) == data);
    }
    EXPECT_TRUE(logged("varnel.log", "end_U/L"));
}

TEST_F(TlsTransferTest, AHandshakeThatNeverCompletesIsCutAtItsDeadline) {
    TlsHandshakeWatch::setDeadlineForTesting(300ms);
    startTls();
    file("abc", patterned(1000));
    TestClient client = user("dl", {DownloadFile});
    TestClient silent;
    ASSERT_TRUE(silent.connect(transferPort()));
    auto began = std::chrono::steady_clock::now();
    // Others are served meanwhile.
    EXPECT_TRUE(download(client, "abc"));
    EXPECT_TRUE(silent.waitClosed(3000));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 250ms);
}

} // namespace
