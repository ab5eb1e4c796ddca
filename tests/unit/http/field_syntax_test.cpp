/*
 * Checks which bytes a header field value may hold and how one header line is taken apart into
 * name, value and status. The value check and the copying check are run on the same inputs and
 * must agree.
 */
#include "http/field_syntax.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every byte value at every place of values long enough to be read a word at a time, and of a short
// tail: only the control bytes but the tab are refused, wherever they stand.
TEST(FieldSyntax, ValueBytesAreCheckedWherever) {
    for (const size_t length : {1u, 7u, 8u, 9u, 12u, 17u, 24u}) {
        for (size_t at = 0; at < length; ++at) {
            // The counter is an int: an unsigned char would wrap before reaching 256 and the loop
            // would not end.
            for (int c = 0; c < 256; ++c) {
                std::string value(length, 'v');
                value[at] = static_cast<char>(c);
                const bool allowed = c == '\t' || (c >= 0x20 && c != 0x7f);
                ASSERT_EQ(http::isValidFieldValue(value), allowed)
                    << "byte " << c << " at " << at << " of " << length;
                // The copying check agrees, and a valid value arrives whole.
                std::string copy(length, '\0');
                ASSERT_EQ(http::copyFieldValue(value, copy.data()), allowed)
                    << "byte " << c << " at " << at << " of " << length;
                // For a refused value only the result is checked, not what was left in the copy.
                if (allowed) {
                    ASSERT_EQ(copy, value);
                }
            }
        }
    }
    EXPECT_TRUE(http::isValidFieldValue(""));
    EXPECT_TRUE(http::isValidFieldValue("\xff\x80 tab\there and UTF-8: ü"));
}

// Refused lines can still carry a name and value: "X-Space " keeps its blank, while a folded line
// or one without a colon leaves both empty. The NUL row passes explicit lengths, since a plain
// literal would stop at the NUL, and "B\xe4" is split from "d" because the hex escape would take
// in the d.
TEST(FieldSyntax, FieldLines) {
    struct Case {
        std::string line;
        http::FieldLineStatus status;
        std::string name, value;
    } cases[] = {
        {"Host: example.com", http::FieldLineStatus::Ok, "Host", "example.com"},
        {"x-a:\t padded \t", http::FieldLineStatus::Ok, "x-a", "padded"},
        {"X-Empty:", http::FieldLineStatus::Ok, "X-Empty", ""},
        {"X-Colon: a:b", http::FieldLineStatus::Ok, "X-Colon", "a:b"},
        {"X-Space : v", http::FieldLineStatus::Malformed, "X-Space ", "v"},
        {" folded", http::FieldLineStatus::Malformed, "", ""},
        {"no colon", http::FieldLineStatus::Malformed, "", ""},
        {": v", http::FieldLineStatus::InvalidName, "", "v"},
        {"Bad Name: v", http::FieldLineStatus::InvalidName, "Bad Name", "v"},
        {"B\xe4"
         "d: v",
         http::FieldLineStatus::InvalidName,
         "B\xe4"
         "d",
         "v"},
        {std::string("X-Nul: a\0b", 10), http::FieldLineStatus::InvalidValue, "X-Nul",
         std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        const http::FieldLine f = http::parseFieldLine(c.line);
        EXPECT_EQ(f.status, c.status) << c.line;
        EXPECT_EQ(f.name, c.name) << c.line;
        EXPECT_EQ(f.value, c.value) << c.line;
    }
}

}  // namespace
