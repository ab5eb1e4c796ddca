#include "logging/logger.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {

class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("TZ", "Europe/Moscow", 1);  // a fixed zone, UTC+3 all year, so the local time is known
        ::tzset();
    }
};

TEST_F(LoggerTest, PrefixIsLocalDateAndTimeAndLineFeedIsAddedOnce) {
    const std::time_t when = 1700000000;  // 2023-11-14 22:13:20 UTC
    struct Case {
        const char* message;
        const char* line;
    } cases[] = {
        {"Транслятор brevlo запущен на порту :8080\n",
         "2023/11/15 01:13:20 Транслятор brevlo запущен на порту :8080\n"},
        {"no line feed", "2023/11/15 01:13:20 no line feed\n"},
        {"", "2023/11/15 01:13:20 \n"},
        {"two\nlines", "2023/11/15 01:13:20 two\nlines\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(logging::formatLine(when, c.message), c.line) << c.message;
}

TEST_F(LoggerTest, SingleDigitFieldsAreZeroPadded) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(logging::formatLine(946782245, "x"), "2000/01/02 03:04:05 x\n");
}

// Everything logLine writes to standard error while `write` runs.
std::string captureLog(void (*write)()) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const int savedErr = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    std::string collected;
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) collected.append(buf, static_cast<size_t>(n));
    });
    write();
    ::dup2(savedErr, STDERR_FILENO);
    ::close(savedErr);
    reader.join();
    ::close(fds[0]);
    return collected;
}

// A message in pieces makes the line the whole message would, whatever came before it on the thread:
// a long line does not leave its tail in the buffer the next line is put together in.
TEST_F(LoggerTest, PiecesMakeTheLineTheWholeMessageWould) {
    const std::string log = captureLog([] {
        logging::logLine({"Получен запрос | URL: ", "/a", " | Проксирование на ", "h", ":", "80"});
        logging::logLine({"ends with its own line feed\n"});
        logging::logLine({std::string(20000, 'z'), "!"});
        logging::logLine({"", "short", ""});
        logging::logLine(std::initializer_list<std::string_view>{});
    });
    std::istringstream in(log);
    std::vector<std::string> bodies;
    for (std::string line; std::getline(in, line);)
        bodies.push_back(line.size() >= 20 ? line.substr(20) : line);
    const std::vector<std::string> expected{"Получен запрос | URL: /a | Проксирование на h:80",
                                            "ends with its own line feed", std::string(20000, 'z') + "!",
                                            "short", ""};
    EXPECT_EQ(bodies, expected);
    EXPECT_EQ(log.back(), '\n');
}

// Lines from many threads arrive whole: each line read back is one of the lines written.
constexpr int threads = 8, perThread = 200;

TEST_F(LoggerTest, ConcurrentLinesNeverMix) {
    const std::string collected = captureLog([] {
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([t] {
                const std::string body(300, static_cast<char>('a' + t));
                for (int i = 0; i < perThread; ++i) logging::logLine(body);
            });
        }
        for (auto& w : writers) w.join();
    });
    std::istringstream in(collected);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        ASSERT_EQ(line.size(), 20u + 300u) << line;
        const std::string body = line.substr(20);
        EXPECT_EQ(body, std::string(300, body[0]));
    }
    EXPECT_EQ(count, threads * perThread);
}

// The same through a pipe from threads that hold their lines and flush now and then, some lines longer
// than a pipe keeps whole: the flushes' writes never mix either, with each other or with those lines.
TEST_F(LoggerTest, HeldLinesFromManyThreadsNeverMix) {
    const std::string collected = captureLog([] {
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([t] {
                logging::HeldLines held;
                const std::string body(t % 4 == 3 ? 5000 : 1000, static_cast<char>('a' + t));
                for (int i = 0; i < perThread; ++i) {
                    logging::logLine(body);
                    if (i % 7 == 6) logging::HeldLines::flush();
                }
            });
        }
        for (auto& w : writers) w.join();
    });
    std::istringstream in(collected);
    std::map<char, int> lines;
    for (std::string line; std::getline(in, line);) {
        ASSERT_GT(line.size(), 20u) << line;
        const std::string body = line.substr(20);
        const size_t size = (body[0] - 'a') % 4 == 3 ? 5000 : 1000;
        ASSERT_EQ(body, std::string(size, body[0]));
        ++lines[body[0]];
    }
    EXPECT_EQ(lines.size(), static_cast<size_t>(threads));
    for (const auto& [tag, count] : lines) EXPECT_EQ(count, perThread) << tag;
}

}  // namespace
