// Held lines: what a thread logs while it holds its lines goes out at its flush, in writes cut at line
// ends, each line whole and in order; other threads' lines, and its own once it holds none, go out at
// once. Standard error is a packet socket here, so that each write arrives as one record and the
// writes themselves can be counted and measured.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.hpp"

namespace {

constexpr size_t prefixSize = 20;  // "YYYY/MM/DD hh:mm:ss "

// Standard error redirected for the fixture's life; records() takes what has been written so far.
class HeldLinesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        reader_ = fds[0];
        savedErr_ = ::dup(STDERR_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[1]);
    }
    void TearDown() override {
        ::dup2(savedErr_, STDERR_FILENO);
        ::close(savedErr_);
        ::close(reader_);
    }

    std::vector<std::string> records() {
        std::vector<std::string> got;
        std::string buf(64 * 1024, '\0');
        for (;;) {
            const ssize_t n = ::recv(reader_, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n <= 0) return got;
            got.emplace_back(buf.data(), static_cast<size_t>(n));
        }
    }

    int reader_ = -1;
    int savedErr_ = -1;
};

std::vector<size_t> sizesOf(const std::vector<std::string>& records) {
    std::vector<size_t> sizes;
    for (const std::string& r : records) sizes.push_back(r.size());
    return sizes;
}

// A message that makes a line of `size` bytes, prefix and line feed included, told apart by `tag`.
std::string messageOfLine(size_t size, char tag) {
    return std::string(size - prefixSize - 1, tag);
}

TEST_F(HeldLinesTest, GoOutAtTheFlushInWritesOfAtMostPipeBufCutAtLineEnds) {
    struct Row {
        const char* why;
        std::vector<std::string> messages;
        std::vector<size_t> writes;
    };
    const std::string twoLines = "first\n" + std::string(150, 'm') + "\nlast";  // a line of 182 bytes
    std::vector<std::string> seventy, thirtyThreeThenTwoLines, aroundALongOne, fullWrite, overFull;
    for (int i = 0; i < 70; ++i) seventy.push_back(messageOfLine(120, static_cast<char>('A' + i % 26)));
    for (int i = 0; i < 33; ++i) thirtyThreeThenTwoLines.push_back(messageOfLine(120, 'a'));
    thirtyThreeThenTwoLines.push_back(twoLines);
    thirtyThreeThenTwoLines.push_back(messageOfLine(120, 'b'));
    aroundALongOne = {messageOfLine(120, 'a'), messageOfLine(120, 'b'), messageOfLine(5021, 'L'),
                      messageOfLine(120, 'c'), messageOfLine(120, 'd')};
    fullWrite = {messageOfLine(120, 'a'), messageOfLine(4096 - 120, 'b'), messageOfLine(120, 'c')};
    overFull = {messageOfLine(120, 'a'), messageOfLine(4097 - 120, 'b')};
    const Row rows[] = {
        {"as many whole lines in each write as fit", seventy, {34 * 120, 34 * 120, 2 * 120}},
        {"a message of several lines is cut nowhere inside", thirtyThreeThenTwoLines, {33 * 120, 182 + 120}},
        {"a longer line alone, the lines around it in order", aroundALongOne, {240, 5021, 240}},
        {"exactly PIPE_BUF fills one write", fullWrite, {4096, 120}},
        {"one byte more starts the next", overFull, {120, 4097 - 120}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        {
            logging::HeldLines held;
            for (const std::string& m : row.messages) logging::logLine(m);
            EXPECT_TRUE(records().empty()) << "written before the flush";
            logging::HeldLines::flush();
            const std::vector<std::string> writes = records();
            EXPECT_EQ(sizesOf(writes), row.writes);
            // Every line whole and in order, and every write ending where a line does.
            std::string all;
            std::set<size_t> cuts;
            for (const std::string& w : writes) cuts.insert((all += w).size());
            size_t at = 0;
            for (const std::string& m : row.messages) {
                EXPECT_EQ(all.compare(at + prefixSize, m.size() + 1, m + "\n"), 0) << "line at " << at;
                at += prefixSize + m.size() + 1;
                cuts.erase(at);
            }
            EXPECT_EQ(at, all.size());
            EXPECT_TRUE(cuts.empty()) << "a write ends inside a line, at " << *cuts.begin();
        }
        EXPECT_TRUE(records().empty()) << "the end of the hold wrote what the flush had written";
    }
}

TEST_F(HeldLinesTest, OnlyTheHoldingThreadWaitsAndItsEndWritesWhatIsLeft) {
    logging::logLine("before");
    EXPECT_EQ(records().size(), 1u) << "a thread that holds nothing writes each line at once";
    {
        logging::HeldLines held;
        logging::logLine("held one");
        std::thread([] { logging::logLine("from a helper thread"); }).join();
        const std::vector<std::string> meanwhile = records();
        ASSERT_EQ(meanwhile.size(), 1u);
        EXPECT_EQ(meanwhile[0].substr(prefixSize), "from a helper thread\n");
        logging::logLine("held two");
    }
    const std::vector<std::string> atEnd = records();
    ASSERT_EQ(atEnd.size(), 1u);
    EXPECT_EQ(atEnd[0].size(), 2 * (prefixSize + 9));
    EXPECT_NE(atEnd[0].find("held one\n"), std::string::npos);
    EXPECT_EQ(atEnd[0].substr(atEnd[0].size() - 9), "held two\n");
    logging::logLine("after");
    EXPECT_EQ(records().size(), 1u) << "once the hold is over, lines go out at once again";
}

// A write that fails drops its lines: they are neither kept for a later flush nor in the way of the
// lines after them.
TEST_F(HeldLinesTest, AFailedWriteIsIgnored) {
    logging::HeldLines held;
    logging::logLine("lost");
    const int working = ::dup(STDERR_FILENO);
    const int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    ::dup2(readOnly, STDERR_FILENO);
    ::close(readOnly);
    logging::HeldLines::flush();
    ::dup2(working, STDERR_FILENO);
    ::close(working);
    logging::HeldLines::flush();
    EXPECT_TRUE(records().empty());
    logging::logLine("kept");
    logging::HeldLines::flush();
    const std::vector<std::string> after = records();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].substr(prefixSize), "kept\n");
}

}  // namespace
