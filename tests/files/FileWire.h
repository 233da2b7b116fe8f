// Wire bytes of the file transactions, written out by hand so that the expectations do not lean
// on the encoder, and a server fixture with one client per login for the file tests.
#pragma once

#include "protocol/HLProtocol.h"
#include "support/LocalTime.h"
#include "support/ServerFixture.h"
#include "support/WireBytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace filewire {

using namespace wirebytes;

// A file path field (202 or 212): count, then per element two zero bytes, a length byte and the
// name.
inline F pathField(uint16_t id, const std::vector<std::string>& elements) {
    std::string data = u16(static_cast<unsigned>(elements.size()));
    for (const std::string& e : elements)
        data += u16(0) + static_cast<char>(e.size()) + e;
    return {id, data};
}

// One FieldFileListEntry: type, creator, size, reserved, script, name length, name.
inline F listEntry(const std::string& type, const std::string& creator, uint32_t size,
                   const std::string& name) {
    return {FieldFileListEntry, type + creator + u32(size) + u32(0) + u16(0) +
                                    u16(static_cast<unsigned>(name.size())) + name};
}

const std::string kNoCreator(4, '\0');

// An item date: year, milliseconds (0), seconds since the year began.
inline std::string itemDate(unsigned year, uint32_t seconds) {
    return u16(year) + u16(0) + u32(seconds);
}

// The same from a time, in local time, counted the way a calendar does.
inline std::string itemDateOf(time_t when) {
    struct tm local {};
    localtime_r(&when, &local);
    return itemDate(
        static_cast<unsigned>(local.tm_year + 1900),
        static_cast<uint32_t>(local.tm_yday) * 86400 +
            static_cast<uint32_t>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec));
}

// Sets the modify time of path (of the link itself when ofLink).
inline void setModified(const std::string& path, time_t when, bool ofLink = false) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, ofLink ? AT_SYMLINK_NOFOLLOW : 0), 0)
        << path;
}

inline bool isLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

inline bool lexists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

inline std::string linkTarget(const std::string& path) {
    char target[4096];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    return n < 0 ? "<no link>" : std::string(target, static_cast<size_t>(n));
}

// A server whose files root is files/ in its working folder, with one listed client per login.
// Every account here holds CannotBeDisconnected: the tables send more requests a second than the
// flood rule lets anybody else send.
class FileServerTest : public ::testing::Test {
protected:
    ~FileServerTest() override {
        if (!mFormerFolder.empty()) {
            EXPECT_EQ(::chdir(mFormerFolder.c_str()), 0);
        }
    }

    // With relativeRoot, the server runs in its working folder with files_path "files/", as
    // a server started from the command line does.
    void startServer(bool relativeRoot = false) {
        if (relativeRoot) {
            char current[4096];
            ASSERT_TRUE(::getcwd(current, sizeof current));
            mFormerFolder = current;
            ASSERT_EQ(::chdir(f.dir().path().c_str()), 0);
        }
        f.start([relativeRoot](ServerConfig& c) {
            c.maxClientPerAddr = 50;
            c.filePermissions = 0751;
            if (relativeRoot)
                c.filesPath = "files/";
        });
    }

    std::string files() const { return f.dir() / "files/"; }
    std::string at(const std::string& relative) const { return files() + relative; }

    // The tree of a test, under the files root.
    void file(const std::string& relative, const std::string& bytes) {
        writeFile(at(relative), bytes);
    }
    void folder(const std::string& relative) { std::filesystem::create_directories(at(relative)); }
    void link(const std::string& relative, const std::string& target) {
        ASSERT_EQ(::symlink(target.c_str(), at(relative).c_str()), 0) << relative;
    }

    TestClient& as(const std::string& login) {
        auto it = mClients.find(login);
        if (it == mClients.end())
            it = mClients.emplace(login, f.connectListed(login, login + "-nick")).first;
        return it->second;
    }

    // Sends packet and returns the bytes of every transaction that answers it, in the order they
    // arrive, so that a missing or an extra reply shows. The end is found with a fence, a listing
    // of a folder that does not exist, whose empty reply comes straight from the loop: a reply to
    // slower work may come after it (replies are matched by task number), so once the answer is
    // in, a second fence collects whatever was sent with the answer.
    std::vector<std::string> exchange(TestClient& client, const HLPacket& packet) {
        constexpr uint32_t kFenceTask = 0x0FE0CE00;
        const HLPacket fence = request(TranGetFileList, kFenceTask,
                                       {pathField(FieldFilePath, {"no folder of this name"})});
        std::vector<std::string> got;
        // Reads until the fence's reply has come and, when untilAnswered, a reply to packet.
        auto readUntilFence = [&](bool untilAnswered) {
            bool fenced = false;
            bool answered = !untilAnswered;
            while (!fenced || !answered) {
                auto t = client.readTransaction();
                if (!t) {
                    got.push_back("<closed or timed out>");
                    return false;
                }
                if (t->isReply() && t->packet.taskNumber() == kFenceTask) {
                    EXPECT_EQ(bytesOf(*t), replyBytes(kFenceTask, 0, {}));
                    fenced = true;
                    continue;
                }
                answered =
                    answered || (t->isReply() && t->packet.taskNumber() == packet.taskNumber());
                got.push_back(bytesOf(*t));
            }
            return true;
        };
        EXPECT_TRUE(client.send(packet) && client.send(fence));
        if (readUntilFence(true)) {
            EXPECT_TRUE(client.send(fence));
            readUntilFence(false);
        }
        return got;
    }

    std::string mFormerFolder; // the current folder before a relative root
    ServerFixture f;
    std::map<std::string, TestClient> mClients;
};

} // namespace filewire
