// The header set behaves the same whether it is small and scanned or large and indexed by name.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "http/field_syntax.hpp"
#include "http/header_set.hpp"

namespace {

class HeaderSetSizes : public ::testing::TestWithParam<int> {};

// Adds, adds again under another letter case, replaces and erases across the size where the set
// starts to keep an index, and checks every name against a plain model of what it must hold.
TEST_P(HeaderSetSizes, LookupsOrderAndChangesHoldAtAnySize) {
    const int count = GetParam();
    http::HeaderSet set;
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::string>> model;
    for (int i = 0; i < count; ++i) {
        const std::string name = "X-Name-" + std::to_string(i);
        set.add(name, "v" + std::to_string(i));
        order.push_back(name);
        model[name] = {"v" + std::to_string(i)};
    }
    for (int i = 0; i < count; i += 3) {
        set.add("x-name-" + std::to_string(i), "again");
        model["X-Name-" + std::to_string(i)].push_back("again");
    }
    for (int i = 0; i < count; i += 7) {
        set.set("X-NAME-" + std::to_string(i), "only");
        model["X-Name-" + std::to_string(i)] = {"only"};
    }
    for (int i = 0; i < count; i += 5) {
        set.erase("x-name-" + std::to_string(i));
        model.erase("X-Name-" + std::to_string(i));
        std::erase(order, "X-Name-" + std::to_string(i));
    }
    set.add("X-Late", "1");  // after an erase, a new name is still found
    order.push_back("X-Late");
    model["X-Late"] = {"1"};

    ASSERT_EQ(set.size(), order.size());
    size_t at = 0;
    for (const http::HeaderField& field : set) EXPECT_EQ(field.name, order[at++]);
    for (const auto& [name, values] : model) {
        const auto* got = set.values(name);
        ASSERT_NE(got, nullptr) << name;
        EXPECT_EQ(*got, values) << name;
    }
    for (int i = 0; i < count; i += 5) EXPECT_FALSE(set.has("X-Name-" + std::to_string(i))) << i;
    EXPECT_FALSE(set.has("X-Absent"));

    http::HeaderSet copy = set;  // a copy finds what the original finds
    EXPECT_EQ(copy.first("x-late"), "1");
    copy.clear();
    EXPECT_FALSE(copy.has("X-Late"));
    copy.add("X-Late", "2");
    EXPECT_EQ(copy.first("X-Late"), "2");
}

INSTANTIATE_TEST_SUITE_P(Sizes, HeaderSetSizes, ::testing::Values(1, 10, 32, 33, 40, 1000));

// A name with a character outside the token set is kept as written, so only the same bytes find it;
// letter case still does not matter for token names next to it.
TEST(HeaderSet, NamesOutsideTheTokenSetMatchOnlyAsWritten) {
    http::HeaderSet set;
    set.add("Bad Name", "1");
    set.add("bad name", "2");
    set.add("x-ok", "3");
    ASSERT_EQ(set.size(), 3u);
    EXPECT_EQ(set.first("Bad Name"), "1");
    EXPECT_EQ(set.first("bad name"), "2");
    EXPECT_FALSE(set.has("BAD NAME"));
    EXPECT_FALSE(set.has("Bad-Name"));
    EXPECT_EQ(set.first("X-OK"), "3");
    set.set("BAD NAME", "4");
    EXPECT_EQ(set.size(), 4u);
}

}  // namespace

namespace {

// The token set byte by byte, against the grammar's own list, and the canonical form of names in and
// out of it.
TEST(HeaderNames, TokenSetAndCanonicalForm) {
    const std::string tchar = "!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (int c = 0; c < 256; ++c) {
        const bool listed = c != 0 && tchar.find(static_cast<char>(c)) != std::string::npos;
        EXPECT_EQ(http::isTokenChar(static_cast<unsigned char>(c)), listed) << "byte " << c;
    }
    EXPECT_FALSE(http::isToken(""));
    EXPECT_TRUE(http::isToken("X-Custom_1.2"));
    EXPECT_FALSE(http::isToken("X Custom"));
    EXPECT_FALSE(http::isToken(std::string("X\0Y", 3)));

    const std::vector<std::pair<std::string, std::string>> names{
        {"content-type", "Content-Type"},
        {"CONTENT-LENGTH", "Content-Length"},
        {"x-FORWARDED-for", "X-Forwarded-For"},
        {"-a--b-", "-A--B-"},
        {"www-authenticate", "Www-Authenticate"},
        {"a1b", "A1b"},
        {"bad name", "bad name"},
        {"x-bad\xff", "x-bad\xff"},
        {"", ""},
    };
    for (const auto& [in, out] : names) EXPECT_EQ(http::canonicalHeaderKey(in), out) << in;
}

}  // namespace

namespace {

// Names and values live in the set's own blocks: what was added stays readable while the set grows
// past a block, holds a value larger than any block, is moved, and after the set it was copied from
// has gone. Under the sanitizer a view left pointing at freed memory fails here.
TEST(HeaderSet, ValuesStayValidAsTheSetGrowsMovesAndIsCopied) {
    const std::string large(3 * http::kArenaBlockBytes, 'v');
    std::optional<http::HeaderSet> original;
    original.emplace();
    original->add("x-first", "one");
    const std::string_view first = original->first("X-First");
    original->add("X-Large", large);
    for (int i = 0; i < 200; ++i) original->add("X-Filler-" + std::to_string(i), std::string(40, 'f'));
    EXPECT_EQ(first, "one");
    EXPECT_EQ(first.data(), original->first("X-First").data());  // never moved, never copied again

    http::HeaderSet moved = std::move(*original);
    EXPECT_EQ(first.data(), moved.first("X-First").data());
    EXPECT_EQ(moved.first("x-large"), large);

    const http::HeaderSet copy = moved;
    moved.clear();
    moved.add("X-First", "two");  // the cleared set's blocks are taken again
    original.reset();
    EXPECT_EQ(copy.first("X-First"), "one");
    EXPECT_EQ(copy.first("X-Large"), large);
    EXPECT_EQ(copy.first("X-Filler-199"), std::string(40, 'f'));
    EXPECT_EQ(copy.size(), 202u);
    EXPECT_EQ(moved.first("X-First"), "two");
}

}  // namespace

namespace {

// The names the service asks for have a place of their own in a set; looked up that way, by a name in
// another case, or by a name known only at run time, they find the same field however it got there
// and wherever it moved.
TEST(HeaderSet, KnownNamesFollowTheirFields) {
    http::HeaderSet set;
    set.addParsed("content-length", "5");
    set.add("X-A", "a");
    set.set("Connection", "close");
    set.addParsed("date", "d");
    EXPECT_EQ(set.first("Content-Length"), "5");
    EXPECT_EQ(set.first("content-length"), "5");
    EXPECT_EQ(set.first(std::string("CONTENT-LENGTH")), "5");

    set.erase("X-A");  // the fields after it move up
    EXPECT_EQ(set.first("Connection"), "close");
    EXPECT_EQ(set.first("Date"), "d");
    set.erase("content-length");
    EXPECT_FALSE(set.has("Content-Length"));
    EXPECT_EQ(set.first("Date"), "d");
    EXPECT_EQ(set.first("Connection"), "close");

    http::HeaderSet moved = std::move(set);
    EXPECT_EQ(moved.first("Connection"), "close");
    EXPECT_FALSE(set.has("Connection"));  // NOLINT: what a set moved from still answers
    set.add("Date", "again");
    EXPECT_EQ(set.first("Date"), "again");

    const http::HeaderSet copy = moved;
    moved.clear();
    EXPECT_FALSE(moved.has("Date"));
    EXPECT_EQ(copy.first("Date"), "d");

    // Past the size where the set keeps an index by name, and past where a known field's place is
    // kept: such a field is searched for, and erasing others around it never loses it.
    http::HeaderSet large;
    large.add("Date", "early");
    for (int i = 0; i < 300; ++i) large.add("X-Filler-" + std::to_string(i), "f");
    large.add("trailer", "X-Sum");
    large.erase("X-Filler-253");  // the field at the 255th place
    large.erase("X-Filler-0");
    EXPECT_EQ(large.first("Trailer"), "X-Sum");
    EXPECT_EQ(large.first("TRAILER"), "X-Sum");
    EXPECT_EQ(large.first("Date"), "early");
    large.erase("Trailer");
    EXPECT_FALSE(large.has("Trailer"));
}

}  // namespace

namespace {

// A parsed name, known to be a token, is put in canonical form without the checks of the general form;
// it must come out the same, for names of every length and of every token character.
TEST(HeaderSet, ParsedNamesTakeTheCanonicalForm) {
    const std::string tchar = "!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::uint32_t state = 12345;
    const auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    for (size_t length = 1; length <= 40; ++length) {
        for (int round = 0; round < 50; ++round) {
            std::string name;
            for (size_t i = 0; i < length; ++i) {
                // Hyphens often, alone and in runs.
                name += next() % 4 == 0 ? '-' : tchar[next() % tchar.size()];
            }
            http::HeaderSet set;
            set.addParsed(name, "v");
            ASSERT_EQ(set.begin()->name, http::canonicalHeaderKey(name)) << name;
        }
    }
}

// A field line read into the set in one pass must get the verdict of the field syntax, with the
// canonical name and the trimmed value, over lines rich in the bytes that decide it.
TEST(HeaderSet, PlacedFieldLinesAgreeWithTheFieldSyntax) {
    // Mostly name, colon, value; now and then a byte that spoils one of them.
    const std::string nameBytes = std::string("aZ-x%Q~") + " \t\x01:";
    const std::string valueBytes = std::string("b Y-\t:") + '\x01' + '\x7f' + '\xc3';
    std::uint32_t state = 777;
    const auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    const auto pick = [&](const std::string& bytes, size_t common) {
        return bytes[next() % 8 == 0 ? next() % bytes.size() : next() % common];
    };
    std::vector<std::string> lines = {"",        ":",        "a:",  "a :b",  "a:\x7f",
                                      "a: b \t", "A-b-C: x", "-:-", "\ta: b"};
    for (int round = 0; round < 5000; ++round) {
        std::string line;
        for (size_t i = next() % 8; i > 0; --i) line += pick(nameBytes, 7);
        if (next() % 10 != 0) line += ':';
        for (size_t i = next() % 12; i > 0; --i) line += pick(valueBytes, 6);
        lines.push_back(line);
    }
    size_t ok = 0;
    for (const std::string& line : lines) {
        http::HeaderSet set;
        const http::HeaderSet::PlacedField placed = set.placeFieldLine(line);
        const http::FieldLine f = http::parseFieldLine(line);
        ASSERT_EQ(placed.ok(), f.status == http::FieldLineStatus::Ok) << testing::PrintToString(line);
        if (!placed.ok()) continue;
        ++ok;
        EXPECT_EQ(placed.name, http::canonicalHeaderKey(f.name)) << testing::PrintToString(line);
        EXPECT_EQ(placed.value, f.value) << testing::PrintToString(line);
        set.addPlaced(placed);
        ASSERT_EQ(set.size(), 1u);
        EXPECT_EQ(set.begin()->wireLine(), std::string(placed.name) + ": " + std::string(f.value) + "\r\n");
    }
    EXPECT_GT(ok, 1000u);  // the alphabet must make valid lines often enough to compare them
}

// Placed fields join an earlier field of the same name, known to the set or not, in their order.
TEST(HeaderSet, PlacedFieldsOfOneNameShareItsField) {
    http::HeaderSet set;
    for (const char* line : {"content-length: 5", "X-a: 1", "Content-Length:5", "x-A: 2", "Date: d"}) {
        set.addPlaced(set.placeFieldLine(line));
    }
    ASSERT_EQ(set.size(), 3u);
    EXPECT_EQ(*set.values("Content-Length"), (http::ValueList{"5", "5"}));
    EXPECT_EQ(*set.values("X-A"), (http::ValueList{"1", "2"}));
    EXPECT_EQ(set.first("Date"), "d");
    EXPECT_EQ(set.begin()->wireLine(), "");  // two values: no longer one line
}

}  // namespace
