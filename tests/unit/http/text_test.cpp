#include "http/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Quoted, EscapesWhatDoesNotPrint) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", "\"\""},
        {"HTTP/1.1 200 OK", "\"HTTP/1.1 200 OK\""},
        {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
        {"a\r\nb\tc\x01\x7f", "\"a\\r\\nb\\tc\\x01\\x7f\""},
        {std::string("nul\0!", 5), "\"nul\\x00!\""},
        {"привет", "\"привет\""},                          // printable UTF-8 stays
        {"\xff\xfe", "\"\\xff\\xfe\""},                    // not UTF-8
        {"\xd0", "\"\\xd0\""},                             // a sequence cut short
        {"\xc2\x85", "\"\\xc2\\x85\""},                    // a C1 control character
        {"\xe0\x80\xaf", "\"\\xe0\\x80\\xaf\""},           // an overlong form
        {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},           // a surrogate
        {"a\xe2\x80\xa8z", "\"a\\xe2\\x80\\xa8z\""},       // the line separator ends lines in some viewers
        {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},      // U+10FFFF, the last code point
        {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // beyond it
    };
    for (const auto& c : cases) EXPECT_EQ(http::quoted(c.in), c.out) << c.out;
}

TEST(QuoteForDescription, IsAsciiOnlyAndCutAfter120Bytes) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"a\tb\"\\", "\"a\\x09b\\\"\\\\\""},   // no letter escapes: one form for every byte
        {"caf\xc3\xa9", "\"caf\\xc3\\xa9\""},  // UTF-8 too is shown byte by byte
        {std::string(120, 'x'), "\"" + std::string(120, 'x') + "\""},
        {std::string(121, 'x'), "\"" + std::string(120, 'x') + "\"..."},
        // The cut counts the bytes given, not the escaped ones.
        {std::string(119, 'x') + "\n\n", "\"" + std::string(119, 'x') + "\\x0a\"..."},
    };
    for (const auto& c : cases) EXPECT_EQ(http::quoteForDescription(c.in), c.out) << c.out;
}

std::vector<std::string> elements(std::string_view list) {
    std::vector<std::string> out;
    std::string_view element;
    while (http::takeListElement(list, element)) out.emplace_back(element);
    return out;
}

TEST(ListElements, AreTrimmedAndEmptyOnesPassedOver) {
    using L = std::vector<std::string>;
    EXPECT_EQ(elements("a, b ,\tc"), (L{"a", "b", "c"}));
    EXPECT_EQ(elements(" , ,a,, b,"), (L{"a", "b"}));
    EXPECT_EQ(elements("keep-alive"), (L{"keep-alive"}));
    EXPECT_EQ(elements("a b"), (L{"a b"}));  // only commas separate
    EXPECT_EQ(elements(""), L{});
    EXPECT_EQ(elements(" \t,"), L{});
}

TEST(EqualsIgnoreCase, FoldsAsciiLettersOnly) {
    EXPECT_TRUE(http::equalsIgnoreCase("Chunked", "cHUNKED"));
    EXPECT_TRUE(http::equalsIgnoreCase("", ""));
    EXPECT_FALSE(http::equalsIgnoreCase("gzip", "gzip "));
    EXPECT_FALSE(http::equalsIgnoreCase("gzip", "gzi"));
    // Bytes 0x20 apart that are not letters must stay different.
    EXPECT_FALSE(http::equalsIgnoreCase("[", "{"));
    EXPECT_FALSE(http::equalsIgnoreCase("@", "`"));
    EXPECT_FALSE(http::equalsIgnoreCase("\xc3\x89", "\xc3\xa9"));  // É and é: not ASCII
    EXPECT_EQ(http::lowerAscii("Http-[X]\xc3\x89"), "http-[x]\xc3\x89");
}

}  // namespace
