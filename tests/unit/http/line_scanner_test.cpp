#include "http/line_scanner.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using Status = http::LineScanner::Status;

// "line:<text>@<end>" for a line, else "more" or "too long".
std::string show(const http::LineScanner::Next& n) {
    switch (n.status) {
        case Status::Line:
            return "line:" + std::string(n.line) + "@" + std::to_string(n.end);
        case Status::NeedMore:
            return "more";
        case Status::TooLong:
            return "too long";
    }
    return "?";
}

TEST(LineScanner, HandsOutEachLineOnceAsBytesArrive) {
    const std::string head = "ab\r\ncd\n\r\n";
    http::LineScanner s(100);
    EXPECT_EQ(show(s.next(head.substr(0, 1))), "more");
    EXPECT_EQ(show(s.next(head.substr(0, 3))), "more");  // a CR alone ends nothing
    EXPECT_EQ(show(s.next(head.substr(0, 4))), "line:ab@4");
    EXPECT_EQ(show(s.next(head.substr(0, 4))), "more");
    EXPECT_EQ(show(s.next(head)), "line:cd@7");  // a bare LF ends a line too
    EXPECT_EQ(show(s.next(head)), "line:@9");
    EXPECT_EQ(show(s.next(head)), "more");
}

// The limit counts from the head's first byte, over all its lines, and fails the head only once that
// many bytes are there without the current line having ended.
TEST(LineScanner, LimitCoversTheWholeHead) {
    http::LineScanner s(8);
    EXPECT_EQ(show(s.next("ab\ncd\nef")), "line:ab@3");
    EXPECT_EQ(show(s.next("ab\ncd\nef")), "line:cd@6");
    EXPECT_EQ(show(s.next("ab\ncd\nef")), "too long");

    http::LineScanner atLimit(8);
    EXPECT_EQ(show(atLimit.next("abcdefg")), "more");
    EXPECT_EQ(show(atLimit.next("abcdefg\n")), "line:abcdefg@8");  // the line feed is the 8th byte

    http::LineScanner past(8);
    EXPECT_EQ(show(past.next("abcdefgh\n")), "too long");  // a line feed beyond the limit is not looked for
}

}  // namespace
