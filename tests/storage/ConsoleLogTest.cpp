#include "storage/ConsoleLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A pipe whose read end is drained into a text on demand.
class Pipe {
public:
    Pipe() {
        EXPECT_EQ(::pipe2(mEnds, O_CLOEXEC), 0);
        ::fcntl(mEnds[0], F_SETPIPE_SZ, 4096);
    }
    ~Pipe() {
        closeWriteEnd();
        ::close(mEnds[0]);
    }
    int writeEnd() const { return mEnds[1]; }
    void closeWriteEnd() {
        if (mEnds[1] >= 0)
            ::close(mEnds[1]);
        mEnds[1] = -1;
    }
    // Everything until the write end is closed.
    std::string readAll() {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(mEnds[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<size_t>(n));
        return text;
    }
    // The next n bytes, or what arrived before the time-out.
    std::string read(size_t n, std::chrono::milliseconds timeout) {
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        char buffer[4096];
        while (text.size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd pfd{mEnds[0], POLLIN, 0};
            if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
                break;
            ssize_t got = ::read(mEnds[0], buffer, std::min(sizeof buffer, n - text.size()));
            if (got <= 0)
                break;
            text.append(buffer, static_cast<size_t>(got));
        }
        return text;
    }

private:
    int mEnds[2] = {-1, -1};
};

std::string numbered(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "info\tline %04d ", i);
    return std::string(text) + std::string(80, '.') + "\r\n";
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end + 1 - start));
    return lines;
}

TEST(ConsoleLogWriter, WritesFormattedLinesInOrder) {
    Pipe pipe;
    ConsoleLogWriter writer(pipe.writeEnd(), [](std::string_view line) {
        return std::string(line.substr(0, line.size() - 2)) + "\n";
    });
    for (int i = 0; i < 3; ++i)
        writer.push(numbered(i));
    writer.stop();
    pipe.closeWriteEnd();
    std::string expected;
    for (int i = 0; i < 3; ++i)
        expected += numbered(i).substr(0, numbered(i).size() - 2) + "\n";
    EXPECT_EQ(pipe.readAll(), expected);
}

TEST(ConsoleLogWriter, UnreadOutputDropsLinesAndSaysHowManyOnceItMoves) {
    Pipe pipe;
    ConsoleLogWriter writer(
        pipe.writeEnd(), [](std::string_view line) { return std::string(line); }, 1000);
    constexpr int kPushed = 400;
    // Nobody reads: every push must still return at once.
    auto pushing = std::async(std::launch::async, [&] {
        for (int i = 0; i < kPushed; ++i)
            writer.push(numbered(i));
    });
    ASSERT_EQ(pushing.wait_for(5s), std::future_status::ready) << "push waited on the pipe";

    auto reading = std::async(std::launch::async, [&] { return pipe.readAll(); });
    // Lines that come once output moves again follow the count of the lost ones.
    std::this_thread::sleep_for(100ms);
    writer.push(numbered(9999));
    writer.stop();
    pipe.closeWriteEnd();
    std::vector<std::string> lines = linesOf(reading.get());

    // The lines that came through are in order, and every gap among them is exactly the count
    // written where it is.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), numbered(9999));
    lines.pop_back();
    const std::string kCountText =
        " server-log lines were not shown here: standard output was not being read\r\n";
    int next = 0; // the number the next line must have
    int counts = 0;
    for (const std::string& line : lines) {
        size_t at = line.find(kCountText);
        if (at == std::string::npos) {
            ASSERT_EQ(line, numbered(next)) << "a line lost without a count";
            ++next;
            continue;
        }
        ASSERT_EQ(line.rfind("info\t", 0), 0u);
        size_t tab = line.rfind('\t', at);
        next += std::stoi(line.substr(tab + 1, at - tab - 1));
        ++counts;
    }
    EXPECT_EQ(next, kPushed);
    EXPECT_GE(counts, 1);
}

TEST(ConsoleLogWriter, StopDoesNotHangOnADescriptorNobodyReads) {
    Pipe pipe;
    auto started = std::chrono::steady_clock::now();
    {
        ConsoleLogWriter writer(pipe.writeEnd(),
                                [](std::string_view line) { return std::string(line); });
        for (int i = 0; i < 200; ++i)
            writer.push(numbered(i));
        writer.stop(200ms);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    // The writer left behind still has its lines; reading lets it finish. The descriptor stays
    // open until it has: the thread may use it for as long as it runs.
    std::string all;
    for (int i = 0; i < 200; ++i)
        all += numbered(i);
    EXPECT_EQ(pipe.read(all.size(), 10s), all);
}

} // namespace
