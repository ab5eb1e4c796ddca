// Syntax faults, the tab rules, which document is read, and the input encodings.
#include <gtest/gtest.h>

#include <string>

#include "sample_config.hpp"

namespace {

using yaml_test::decode;
using yaml_test::SampleConfig;
using yaml_test::untouched;

using namespace std::string_literals;  // documents below hold NUL-free but non-UTF-8 bytes too

// The document is a std::string and not a char pointer because the UTF-16 rows contain zero bytes,
// where a C string would end. Those rows carry the `s` suffix, which keeps the literal's full
// length. The error is the complete text, compared as a whole.
struct Malformed {
    const char* name;
    std::string doc;
    std::string error;
};

class MalformedTest : public ::testing::TestWithParam<Malformed> {};

// The second check is what separates these faults from value mismatches: no field may change, even
// one that stands before the fault. In BrokenFirstDocument `port: 1` is read before the missing
// brace is noticed, yet proxyPort must still be 111 afterwards.
TEST_P(MalformedTest, IsReportedBeforeAnythingIsDecoded) {
    SampleConfig cfg = untouched();
    EXPECT_EQ(decode(GetParam().doc, cfg), std::optional<std::string>(GetParam().error));
    EXPECT_EQ(cfg, untouched());
}

// Shared by the tab rows and by ReservedIndicator, where `@` draws the same words. It must stay
// above the table, since objects at namespace scope in one source file are initialised in order
// and the rows concatenate it.
const std::string kTab = "found character that cannot start any token";

const Malformed kMalformed[] = {
    // Tabs where block structure is read.
    {"TabAfterColon", "proxy:\n  port:\t80\n", "yaml: line 2: " + kTab},
    {"TabAfterColonOnFirstLine", "port:\t80\n", "yaml: " + kTab},
    {"SpaceThenTabAfterColon", "proxy:\n  port: \t80\n", "yaml: line 2: " + kTab},
    {"TabAfterColonOfEmptyValue", "ostrel:\n  host:\t\n  port: 1\n", "yaml: line 2: " + kTab},
    {"TabAfterColonOfSection", "proxy:\t{port: 1}\n", "yaml: " + kTab},
    {"TabAfterColonAfterWideCharacters", "ostrel: {host: ёжик}\nпрокси:\tval\n", "yaml: line 2: " + kTab},
    {"TabAtLineStart", "proxy:\n\tport: 80\n", "yaml: line 2: " + kTab},
    {"TabOnOtherwiseEmptyLine", "proxy:\n  port: 80\n\t\nostrel:\n  host: x\n", "yaml: line 3: " + kTab},
    {"TabBeforeComment", "# a\n\t# b\nproxy: {}\n", "yaml: line 2: " + kTab},
    {"TabFirstInFile", "\tproxy: {}\n", "yaml: " + kTab},
    {"TabInPlainContinuation", "ostrel:\n  host: a\n\tb\n", "yaml: line 3: " + kTab},
    {"TabInBlockScalar", "ostrel:\n  host: |\n    a\n\tb\n", "yaml: line 4: " + kTab},
    {"TabAfterCrLf", "proxy:\r\n\tport: 80\r\n", "yaml: line 2: " + kTab},
    {"TabAfterCr", "proxy:\r\tport: 80\r", "yaml: line 2: " + kTab},
    {"TabBeforeLaterFault", "proxy:\n\t\nostrel: [\n", "yaml: line 2: " + kTab},
    // NEL, LS and PS end lines as LF does, both for the tab rules and for the line numbers.
    {"TabAfterNextLine", "proxy:\xC2\x85\tport: 80\n", "yaml: line 2: " + kTab},
    {"TabAfterLineSeparator", "proxy: {}\n\xE2\x80\xA8\tx: 1\n", "yaml: line 3: " + kTab},
    {"TabAfterParagraphSeparator", "proxy:\xE2\x80\xA9\tport: 80\n", "yaml: line 2: " + kTab},
    {"FaultBeforeLaterTab", "a: b: c\n\tx\n", "yaml: mapping values are not allowed in this context"},

    // libyaml's own words.
    {"UnclosedFlow", "proxy: [\n", "yaml: line 2: did not find expected node content"},
    {"MappingValueInPlain", "key: value: x\n", "yaml: mapping values are not allowed in this context"},
    {"UnterminatedQuote", "a: 'unterminated", "yaml: found unexpected end of stream"},
    {"UnterminatedQuoteKeepsItsTabs", "ostrel:\n  host: \"abc\n\tdef\n",
     "yaml: line 4: found unexpected end of stream"},
    {"BadIndentation", "a:\n  b: 1\n c: 2\n", "yaml: line 3: did not find expected key"},
    {"ReservedIndicator", "@foo\n", "yaml: " + kTab},
    {"BrokenFirstDocument", "proxy: {port: 1\n---\nproxy: {port: 2}\n",
     "yaml: line 2: did not find expected ',' or '}'"},

    // Faults in the bytes name no line.
    {"InvalidUtf8", "proxy:\n  port: \xff\n", "yaml: invalid leading UTF-8 octet"},
    {"TruncatedUtf8", "proxy:\n  port: 80\nostrel: {host: \xd0}\n", "yaml: invalid trailing UTF-8 octet"},
    {"ControlCharacter", "proxy:\n  port: 8\x01\n", "yaml: control characters are not allowed"},
    {"Utf16LowSurrogateFirst",
     "\xff\xfe"
     "a\0:\0 \0\x00\xdc"s,
     "yaml: unexpected low surrogate area"},
    {"Utf16HighSurrogateAlone", "\xfe\xff\0a\0:\0 \xd8\x00\0b"s, "yaml: expected low surrogate area"},
    {"Utf16PairCutShort",
     "\xff\xfe"
     "a\0:\0 \0\x3d\xd8"s,
     "yaml: incomplete UTF-16 surrogate pair"},
    {"Utf16OddLength",
     "\xff\xfe"
     "a\0:\0 \0b"s,
     "yaml: incomplete UTF-16 character"},
};

// CaseName turns each row's name into the last part of the test name, so names must be unique
// within a table and hold only letters, digits and underscores, or GoogleTest refuses them.
INSTANTIATE_TEST_SUITE_P(Unmarshal, MalformedTest, ::testing::ValuesIn(kMalformed), yaml_test::CaseName());

struct WellFormed {
    const char* name;
    std::string doc;
    SampleConfig want;
};

class WellFormedTest : public ::testing::TestWithParam<WellFormed> {};

TEST_P(WellFormedTest, Decodes) {
    SampleConfig cfg = untouched();
    EXPECT_EQ(decode(GetParam().doc, cfg), std::nullopt);
    EXPECT_EQ(cfg, GetParam().want);
}

// Expected values are in the order proxy.port, ostrel.host, ostrel.port, and 111, "keep" or 222
// marks a field the document must not touch. A line break and tab inside quotes fold to one space,
// so TabInQuotedContinuation yields "a b". In the Directive row `---` opens the first document
// instead of ending it, so its port is read.
const WellFormed kWellFormed[] = {
    // Inside flow collections and quoted scalars tabs are plain white space.
    {"TabsInFlow", "proxy: {\n\tport:\t80}\n", {80, "keep", 222}},
    {"TabInQuotedContinuation", "ostrel:\n  host: \"a\n\tb\"\n", {111, "a b", 222}},
    {"TabAfterValue", "proxy:\n  port: 80\t# c\n", {80, "keep", 222}},
    {"TabBeforeColon", "proxy:\n  port\t: 80\n", {80, "keep", 222}},
    // Characters that share a first byte with NEL or LS and PS break no line, so the tab after them is
    // inside the line.
    {"TabAfterNoBreakSpace", "ostrel:\n  host: a\xC2\xA0\tb\n", {111, "a\xC2\xA0\tb", 222}},
    {"TabAfterHyphenationPoint", "ostrel:\n  host: a\xE2\x80\xA7\tb\n", {111, "a\xE2\x80\xA7\tb", 222}},
    {"TabAfterAnchor", "proxy:\n  port: &p\t80\n", {80, "keep", 222}},

    // Only the first document is read.
    {"SecondDocumentIgnored", "proxy: {port: 1}\n---\nproxy: {port: 2}\n", {1, "keep", 222}},
    {"BrokenSecondDocument", "proxy: {port: 1}\n---\nproxy: [\n", {1, "keep", 222}},
    {"TabInSecondDocument", "proxy: {port: 1}\n---\n\tx: 1\n", {1, "keep", 222}},
    {"InvalidUtf8InSecondDocument", "proxy: {port: 1}\n---\nx: \xff\x01\n", {1, "keep", 222}},
    {"AfterExplicitEnd", "proxy: {port: 1}\n...\n@@@ \t\n", {1, "keep", 222}},
    {"Directive", "%YAML 1.1\n---\nproxy: {port: 1}\n", {1, "keep", 222}},

    // No document at all is no failure and changes nothing.
    {"Empty", "", untouched()},
    {"CommentsOnly", "# one\n# two\n", untouched()},
    {"BlankLines", "\n  \n\n", untouched()},

    {"CrLf", "proxy:\r\n  port: 80\r\n", {80, "keep", 222}},
    {"Utf8ByteOrderMark", "\xEF\xBB\xBFproxy:\n  port: 80\n", {80, "keep", 222}},
};

INSTANTIATE_TEST_SUITE_P(Unmarshal, WellFormedTest, ::testing::ValuesIn(kWellFormed), yaml_test::CaseName());

// Starts with the byte order mark, then writes each 16-bit unit as it is, so surrogate pairs must
// already be in the input. ASCII text gives a zero byte per character, so the result must be
// passed on with its length.
std::string utf16(std::u16string_view text, bool littleEndian) {
    std::string out = littleEndian ? "\xFF\xFE" : "\xFE\xFF";
    for (const char16_t unit : text) {
        const char hi = static_cast<char>(unit >> 8);
        const char lo = static_cast<char>(unit & 0xFF);
        // For `p`, 0x0070, hi is 0x00 and lo is 0x70, which gives the bytes 70 00 in little-endian
        // order and 00 70 in big-endian.
        out += littleEndian ? lo : hi;
        out += littleEndian ? hi : lo;
    }
    return out;
}

// U+1F600 takes a surrogate pair in UTF-16 and four bytes in UTF-8, so the host comes out right
// only if the two units are joined. The config starts at zeros and an empty string, and the
// document sets all three fields.
TEST(EncodingTest, Utf16InBothByteOrders) {
    const std::u16string doc = u"proxy:\n  port: 80\nostrel:\n  host: хост\U0001F600\n  port: 0x50\n";
    for (const bool little : {true, false}) {
        SampleConfig cfg;
        EXPECT_EQ(decode(utf16(doc, little), cfg), std::nullopt) << little;
        EXPECT_EQ(cfg, (SampleConfig{80, "хост\U0001F600", 80})) << little;
    }
}

TEST(EncodingTest, Utf16FaultsNameUtf8Lines) {
    SampleConfig cfg;
    // A tab fault and, below, a value mismatch are found at different stages, but both must count
    // lines in the converted text.
    EXPECT_EQ(decode(utf16(u"ostrel: {host: ёж}\nproxy:\n  port:\t80\n", true), cfg),
              std::optional<std::string>("yaml: line 3: " + kTab));
    EXPECT_EQ(
        decode(utf16(u"ostrel:\n  host: ёж\n  port: x\n", false), cfg),
        std::optional<std::string>("yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `x` into int"));
}

// Reading must stop at the end of the first document, because converting the whole input
// beforehand would run into the lone surrogate and fail.
TEST(EncodingTest, Utf16FaultInSecondDocumentIsNeverRead) {
    std::string doc = utf16(u"proxy: {port: 1}\n---\nx: ", true);
    // In little-endian order these bytes are U+DC00. Without the `s` suffix the literal would end
    // at its leading zero byte and nothing would be appended.
    doc += "\x00\xdc"s;  // a lone low surrogate
    SampleConfig cfg;
    EXPECT_EQ(decode(doc, cfg), std::nullopt);
    EXPECT_EQ(cfg.proxyPort, 1);
}

}  // namespace
