#include "logging/quote.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Quote, EscapesWhatDoesNotPrint) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", "\"\""},
        {"HTTP/1.1 200 OK", "\"HTTP/1.1 200 OK\""},
        {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
        {"a\r\nb\tc\x01\x7f", "\"a\\r\\nb\\tc\\x01\\x7f\""},
        {std::string("nul\0!", 5), "\"nul\\x00!\""},
        {"привет", "\"привет\""},                       // printable UTF-8 stays
        {"\xff\xfe", "\"\\xff\\xfe\""},                 // not UTF-8
        {"\xd0", "\"\\xd0\""},                          // a sequence cut short
        {"\xc2\x85", "\"\\xc2\\x85\""},                 // a C1 control character
        {"\xe0\x80\xaf", "\"\\xe0\\x80\\xaf\""},        // an overlong form
        {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},        // a surrogate
    };
    for (const auto& c : cases) EXPECT_EQ(logging::quoted(c.in), c.out) << c.out;
}

}  // namespace
