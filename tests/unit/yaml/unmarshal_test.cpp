/*
 * Checks how a parsed document is stored into the three-field sample config and how faults in its
 * values are worded. Two tables drive most of it: one lists documents with the config they must
 * produce, the other lists documents with the exact error text. Each row goes through the shared
 * decode helper, which binds the config's fields to the decoder's schema and returns the error
 * description or nothing. The single tests at the end cover what a table row does not show, namely
 * which fields keep or change their value when decoding fails, and the limits on alias expansion
 * and nesting depth.
 */
#include "yaml/unmarshal.hpp"

#include <gtest/gtest.h>

#include <string>

#include "sample_config.hpp"

namespace {

using yaml_test::decode;
using yaml_test::SampleConfig;
using yaml_test::untouched;

// Every document starts from untouched(): {111, "keep", 222}.
struct Decoded {
    const char* name;
    // A char pointer is enough here, as no row holds a zero byte; the conversion to string_view
    // takes the text up to the terminator.
    const char* doc;
    SampleConfig want;
};

class DecodesTest : public ::testing::TestWithParam<Decoded> {};

// Comparing the whole config, and not just the field a row is about, also catches a decoder that
// writes a neighbour or resets a field whose key is absent.
TEST_P(DecodesTest, FillsExactlyTheNamedFields) {
    SampleConfig cfg = untouched();
    EXPECT_EQ(decode(GetParam().doc, cfg), std::nullopt);
    EXPECT_EQ(cfg, GetParam().want);
}

const SampleConfig kFull = {8080, "192.0.2.10", 80};

// Integers follow their prefix: 0120 is octal, 64 + 16 = 80, but 08 has no octal reading and falls
// back to decimal 8. Order decides between keys and merges: with `port: 2` ahead of `<<: *b` the
// merged 1 wins, and the other way round 2 does. Inside one merge list the rule is reversed and
// the earlier mapping wins, so [*a, *b] gives port 1. A null section zeroes all its fields, so
// `ostrel:` with no value leaves an empty host and port 0, whereas a repeated section only
// overwrites the keys it names.
const Decoded kDecoded[] = {
    {"Full", "proxy:\n  port: 8080\nostrel:\n  host: 192.0.2.10\n  port: 80\n", kFull},
    {"FlowStyle", "{proxy: {port: 8080}, ostrel: {host: 192.0.2.10, port: 80}}", kFull},
    {"QuotedKeys", "\"proxy\": {'port': 8080}\nostrel: {\"host\": 192.0.2.10, port: 80}", kFull},
    {"AbsentKeysLeaveFields", "proxy:\n  port: 8080\n", {8080, "keep", 222}},

    // Integer spellings.
    {"Hex", "proxy: {port: 0x50}", {80, "keep", 222}},
    {"HexUpper", "proxy: {port: 0X50}", {80, "keep", 222}},
    {"Octal0o", "proxy: {port: 0o120}", {80, "keep", 222}},
    {"OctalLeadingZero", "proxy: {port: 0120}", {80, "keep", 222}},
    {"Binary", "proxy: {port: 0b1010000}", {80, "keep", 222}},
    {"Underscore", "proxy: {port: 8_0}", {80, "keep", 222}},
    {"UnderscoreAfterPrefix", "proxy: {port: 0x_5_0}", {80, "keep", 222}},
    {"FloatTruncated", "proxy: {port: 80.9}", {80, "keep", 222}},
    {"NegativeFloatTruncatedTowardZero", "proxy: {port: -80.9}", {-80, "keep", 222}},
    {"Exponent", "proxy: {port: 8e1}", {80, "keep", 222}},
    {"EightIsNoOctalDigit", "proxy: {port: 08}", {8, "keep", 222}},
    {"NegativeHex", "proxy: {port: -0x50}", {-80, "keep", 222}},
    {"PlusSign", "proxy: {port: +80}", {80, "keep", 222}},
    {"LeadingDot", "proxy: {port: .5e2}", {50, "keep", 222}},
    {"SignThenDotDropsUnderscores", "proxy: {port: +.5_0e2}", {50, "keep", 222}},
    {"UnderflowIsZero", "proxy: {port: 1e-400}", {0, "keep", 222}},
    {"Int64Max", "proxy: {port: 9223372036854775807}", {INT64_MAX, "keep", 222}},
    {"Int64Min", "proxy: {port: -9223372036854775808}", {INT64_MIN, "keep", 222}},
    {"NoRangeCheck", "proxy: {port: -5}\nostrel: {port: 99999}", {-5, "keep", 99999}},

    // The host takes the text whatever it would resolve to.
    {"HostNumber", "ostrel: {host: 10}", {111, "10", 222}},
    {"HostBool", "ostrel: {host: true}", {111, "true", 222}},
    {"HostDate", "ostrel: {host: 2024-01-01}", {111, "2024-01-01", 222}},
    {"HostFloatKeepsSpelling", "ostrel: {host: 0x50}", {111, "0x50", 222}},
    {"HostDoubleQuotedEscapes", "ostrel: {host: \"a\\tb\\u00e9\"}", {111, "a\tb\xC3\xA9", 222}},
    {"HostSingleQuoted", "ostrel: {host: 'it''s'}", {111, "it's", 222}},
    {"HostQuotedNull", "ostrel: {host: 'null'}", {111, "null", 222}},
    {"HostLiteralBlock", "ostrel:\n  host: |\n    a\n    b\n", {111, "a\nb\n", 222}},
    {"HostUtf8", "ostrel: {host: хост}", {111, "хост", 222}},

    // Nulls zero a field, a section, or everything.
    {"PortTilde", "proxy:\n  port: ~\n", {0, "keep", 222}},
    {"PortNull", "proxy: {port: null}", {0, "keep", 222}},
    {"PortNullCapital", "proxy: {port: Null}", {0, "keep", 222}},
    {"PortNullUpper", "proxy: {port: NULL}", {0, "keep", 222}},
    {"PortEmpty", "proxy:\n  port:\nostrel:\n  port: 5\n", {0, "keep", 5}},
    {"PortTaggedNull", "proxy: {port: !!null 80}", {0, "keep", 222}},
    {"HostEmpty", "ostrel:\n  host:\n", {111, "", 222}},
    {"HostTilde", "ostrel: {host: ~}", {111, "", 222}},
    {"SectionEmpty", "ostrel:\nproxy: {port: 1}\n", {1, "", 0}},
    {"SectionNull", "ostrel: null", {111, "", 0}},
    {"DocumentNull", "~", {0, "", 0}},
    {"DocumentEmptyAfterMarker", "---\n", {0, "", 0}},
    {"DocumentTaggedNull", "--- !!null\n", {0, "", 0}},

    // Keys: exact, case-sensitive, at their own level; others are skipped unseen.
    {"KeysAreCaseSensitive", "Proxy: {port: 1}\nproxy: {Port: 2}", untouched()},
    {"KeysOnlyAtTheirLevel", "port: 1\nhost: h\nproxy: {host: h}\nostrel: {proxy: {port: 3}}", untouched()},
    {"UnknownKeysNotExamined",
     "proxy:\n  port: 80\n  timeout: [not, an, int]\nostrel:\n  timeout: !!int abc\n  extra: *nope\n"
     "  more: {<<: 5}\n  bin: !!binary '***'\n  host: h\n",
     {80, "h", 222}},
    {"NonScalarKeysSkipped", "proxy:\n  ? [port]\n  : 5\n  ? {port: 1}\n  : 6\n", untouched()},
    {"DuplicatePortLaterWins", "proxy:\n  port: 1\n  port: 2\n", {2, "keep", 222}},
    {"DuplicateSectionsMerge", "ostrel:\n  host: first\n  port: 1\nostrel:\n  port: 2\n", {111, "first", 2}},
    {"NullSectionThenSection", "ostrel: ~\nostrel: {port: 3}", {111, "", 3}},

    // Explicit tags win over quoting and resolution.
    {"QuotedTaggedInt", "proxy: {port: !!int '80'}", {80, "keep", 222}},
    {"QuotedTaggedHex", "proxy: {port: !!int \"0x50\"}", {80, "keep", 222}},
    {"VerbatimIntTag", "proxy: {port: !<tag:yaml.org,2002:int> '80'}", {80, "keep", 222}},
    {"FloatTagOnInteger", "proxy: {port: !!float 80}", {80, "keep", 222}},
    {"FloatTagOnFloat", "proxy: {port: !!float 8e1}", {80, "keep", 222}},
    {"HostTaggedInt", "ostrel: {host: !!int 10}", {111, "10", 222}},
    {"HostTaggedStr", "ostrel: {host: !!str 10}", {111, "10", 222}},
    {"HostCustomTag", "ostrel: {host: !name h}", {111, "h", 222}},
    {"HostBinary", "ostrel: {host: !!binary aGVsbG8=}", {111, "hello", 222}},
    {"HostBinaryWrapped", "ostrel:\n  host: !!binary |\n    aGVs\n    bG8=\n", {111, "hello", 222}},
    {"HostBinaryEmpty", "ostrel: {host: !!binary ''}", {111, "", 222}},

    // Anchors and aliases.
    {"AliasToSection", "base: &p {port: 80}\nproxy: *p\n", {80, "keep", 222}},
    {"AliasToScalar", "x: &n 8080\nproxy: {port: *n}\nostrel: {port: *n}", {8080, "keep", 8080}},
    {"AliasToHost", "x: &h host-a\nostrel: {host: *h}", {111, "host-a", 222}},
    {"AliasToNull", "x: &z ~\nproxy: *z", {0, "keep", 222}},
    {"AnchorRedefinedLatestWins", "a: &x 1\nb: &x 2\nproxy: {port: *x}", {2, "keep", 222}},
    {"AnchorOnUsedValue", "proxy: {port: &p 7}\nostrel: {port: *p}", {7, "keep", 7}},

    // Merge keys take effect where they stand.
    {"Merge", "base: &b {port: 1}\nproxy:\n  <<: *b\n", {1, "keep", 222}},
    {"KeyAfterMergeWins", "base: &b {port: 1}\nproxy:\n  <<: *b\n  port: 2\n", {2, "keep", 222}},
    {"MergeAfterKeyWins", "base: &b {port: 1}\nproxy:\n  port: 2\n  <<: *b\n", {1, "keep", 222}},
    {"MergeInline", "proxy: {<<: {port: 4}}", {4, "keep", 222}},
    {"MergeSequenceEarlierWins",
     "a: &a {port: 1}\nb: &b {port: 2}\nproxy:\n  <<: [*a, *b]\n",
     {1, "keep", 222}},
    {"MergeSequenceFillsGaps",
     "a: &a {host: A}\nb: &b {host: B, port: 2}\nostrel:\n  <<: [*a, *b]\n",
     {111, "A", 2}},
    {"MergeNested", "a: &a {port: 1}\nb: &b {<<: *a}\nproxy: {<<: *b}", {1, "keep", 222}},
    {"MergeAtRoot", "<<: {proxy: {port: 5}}\nostrel: {port: 6}", {5, "keep", 6}},
    {"MergeNullSection", "z: &z {ostrel: ~}\n<<: *z", {111, "", 0}},
    {"QuotedMergeKeyIsOrdinary", "proxy: {\"<<\": {port: 1}}", untouched()},
    {"TaggedMergeKey", "proxy: {!!merge <<: {port: 9}}", {9, "keep", 222}},
};

// The full test name is put together from the prefix, the fixture, the test and the row, as in
// Unmarshal/DecodesTest.FillsExactlyTheNamedFields/Hex, which is the form a filter has to match.
INSTANTIATE_TEST_SUITE_P(Unmarshal, DecodesTest, ::testing::ValuesIn(kDecoded), yaml_test::CaseName());

struct Rejected {
    const char* name;
    const char* doc;
    // The whole description, prefix and line breaks included, so a change to any wording or to the
    // order of mismatches shows up here.
    const char* error;
};

class RejectsTest : public ::testing::TestWithParam<Rejected> {};

// Only the text is compared. The config is left out because its state depends on the kind of
// fault: values that fit are stored even when others in the same document do not, as the single
// tests below show.
TEST_P(RejectsTest, DescribesTheFault) {
    SampleConfig cfg = untouched();
    EXPECT_EQ(decode(GetParam().doc, cfg), std::optional<std::string>(GetParam().error));
}

// A macro and not a constant, because the rows rely on adjacent string literals being joined by
// the compiler into one char pointer. The two trailing spaces indent the first mismatch; each
// further one brings its own line break and indent.
#define MISMATCH "yaml: unmarshal errors:\n  "

const Rejected kRejected[] = {
    // Values that do not fit a port.
    {"QuotedPort", "proxy:\n  port: '80'\n", MISMATCH "line 2: cannot unmarshal !!str `80` into int"},
    {"WordPort", "ostrel:\n  host: x\n  port: eighty\n",
     MISMATCH "line 3: cannot unmarshal !!str `eighty` into int"},
    {"BoolPort", "proxy: {port: yes}", MISMATCH "line 1: cannot unmarshal !!bool `yes` into int"},
    {"OffPort", "proxy: {port: OFF}", MISMATCH "line 1: cannot unmarshal !!bool `OFF` into int"},
    {"InfPort", "proxy: {port: .inf}", MISMATCH "line 1: cannot unmarshal !!float `.inf` into int"},
    {"NegInfPort", "proxy: {port: -.Inf}", MISMATCH "line 1: cannot unmarshal !!float `-.Inf` into int"},
    {"NanPort", "proxy: {port: .NaN}", MISMATCH "line 1: cannot unmarshal !!float `.NaN` into int"},
    // Only a leading digit or sign makes underscores digit separators; after a leading dot they are text.
    {"DotThenUnderscoreIsText", "proxy: {port: .5_0}",
     MISMATCH "line 1: cannot unmarshal !!str `.5_0` into int"},
    {"UnsignedOnlyPort", "proxy: {port: 9223372036854775808}",
     MISMATCH "line 1: cannot unmarshal !!int `9223372...` into int"},
    {"Beyond64BitsPort", "proxy: {port: 18446744073709551616}",
     MISMATCH "line 1: cannot unmarshal !!float `1844674...` into int"},
    {"FloatOutOfRangePort", "proxy: {port: 1e19}",
     MISMATCH "line 1: cannot unmarshal !!float `1e19` into int"},
    {"DatePortTenBytesNotCut", "proxy: {port: 2024-01-01}",
     MISMATCH "line 1: cannot unmarshal !!timestamp `2024-01-01` into int"},
    {"DateTimePort", "proxy: {port: 2001-12-14t21:59:43.10-05:00}",
     MISMATCH "line 1: cannot unmarshal !!timestamp `2001-12...` into int"},
    {"SpacedDateTimePort", "proxy:\n  port: 2001-12-14 21:59:43.10\n",
     MISMATCH "line 2: cannot unmarshal !!timestamp `2001-12...` into int"},
    {"ImpossibleDateIsText", "proxy: {port: 2023-02-29}",
     MISMATCH "line 1: cannot unmarshal !!str `2023-02-29` into int"},
    {"ElevenBytesCut", "proxy: {port: abcdefghijk}",
     MISMATCH "line 1: cannot unmarshal !!str `abcdefg...` into int"},
    {"EmptyQuotedPort", "proxy: {port: ''}", MISMATCH "line 1: cannot unmarshal !!str `` into int"},
    {"SequencePort", "proxy:\n  port:\n    - 80\n", MISMATCH "line 3: cannot unmarshal !!seq into int"},
    {"MappingPort", "proxy:\n  port: {a: 1}\n", MISMATCH "line 2: cannot unmarshal !!map into int"},
    {"StrTaggedPort", "proxy: {port: !!str 80}", MISMATCH "line 1: cannot unmarshal !!str `80` into int"},
    {"NonSpecificTagPort", "proxy: {port: ! 80}", MISMATCH "line 1: cannot unmarshal !!str `80` into int"},
    {"CustomTagPort", "proxy: {port: !port 80}", MISMATCH "line 1: cannot unmarshal !port `80` into int"},
    {"BinaryPort", "proxy: {port: !!binary ODA=}",
     MISMATCH "line 1: cannot unmarshal !!binary `ODA=` into int"},
    {"MergeWordAsPort", "proxy: {port: <<}", MISMATCH "line 1: cannot unmarshal !!merge `<<` into int"},
    {"AliasedMismatchNamesAnchoredLine", "x: &n eighty\nproxy:\n  port: *n\n",
     MISMATCH "line 1: cannot unmarshal !!str `eighty` into int"},

    // Values that do not fit the host, a section or the document.
    {"SequenceHost", "ostrel:\n  host: [a]\n", MISMATCH "line 2: cannot unmarshal !!seq into string"},
    {"TaggedMapHost", "ostrel:\n  host: !thing {a: b}\n",
     MISMATCH "line 2: cannot unmarshal !thing into string"},
    {"ScalarSection", "proxy: 80\n", MISMATCH "line 1: cannot unmarshal !!int `80` into Proxy"},
    {"TextSection", "\nostrel: upstream\n", MISMATCH "line 2: cannot unmarshal !!str `upstream` into Ostrel"},
    {"SequenceSection", "proxy:\n- 1\n", MISMATCH "line 2: cannot unmarshal !!seq into Proxy"},
    {"ScalarDocument", "80", MISMATCH "line 1: cannot unmarshal !!int `80` into Config"},
    {"SequenceDocument", "# top\n- a\n", MISMATCH "line 2: cannot unmarshal !!seq into Config"},

    // Several mismatches come in document order.
    {"MismatchesInOrder", "proxy:\n  port: 80\nostrel:\n  port: eighty\n  host:\n    a: b\n",
     MISMATCH
     "line 4: cannot unmarshal !!str `eighty` into int\n  line 6: cannot unmarshal !!map into string"},
    {"MismatchesAcrossMerge", "b: &b {port: x}\nproxy: {port: z, <<: *b}\nostrel: [1]\n",
     MISMATCH "line 2: cannot unmarshal !!str `z` into int\n  line 1: cannot unmarshal !!str `x` into int\n"
              "  line 3: cannot unmarshal !!seq into Ostrel"},

    // Other faults carry no line and replace the mismatches found before them.
    {"TagDoesNotFit", "proxy:\n  port: !!int abc\n", "yaml: cannot decode !!str `abc` as a !!int"},
    {"BoolTagOnInt", "proxy: {port: !!bool 1}", "yaml: cannot decode !!int `1` as a !!bool"},
    {"FloatTagOnWord", "ostrel: {host: !!float abc}", "yaml: cannot decode !!str `abc` as a !!float"},
    {"TimestampTagOnWord", "ostrel: {host: !!timestamp now}",
     "yaml: cannot decode !!str `now` as a !!timestamp"},
    {"TagFaultInSection", "proxy: !!int eighty", "yaml: cannot decode !!str `eighty` as a !!int"},
    {"FaultReplacesMismatches", "proxy:\n  port: eighty\nostrel:\n  port: !!int abc\n  host: [x]\n",
     "yaml: cannot decode !!str `abc` as a !!int"},
    {"InvalidBase64", "ostrel: {host: !!binary 'aGVsbG8'}",
     "yaml: !!binary value contains invalid base64 data"},
    {"Base64BadSymbol", "ostrel: {host: !!binary 'aGV*bG8='}",
     "yaml: !!binary value contains invalid base64 data"},
    {"UnknownAnchor", "proxy:\n  port: *nope\n", "yaml: unknown anchor 'nope' referenced"},
    {"AnchorDefinedLater", "proxy: *p\nx: &p {port: 1}", "yaml: unknown anchor 'p' referenced"},
    {"AnchorContainsItself", "proxy: &p {port: 1, <<: *p}", "yaml: anchor 'p' value contains itself"},
    {"MergeScalar", "proxy:\n  <<: 80\n", "yaml: map merge requires map or sequence of maps as the value"},
    {"MergeNull", "proxy: {<<: ~}", "yaml: map merge requires map or sequence of maps as the value"},
    {"MergeSequenceOfScalars", "a: &a {port: 1}\nproxy: {<<: [*a, 2]}",
     "yaml: map merge requires map or sequence of maps as the value"},
};

#undef MISMATCH

// The macro is already undefined here, which does no harm, since the rows were expanded where the
// table was defined.
INSTANTIATE_TEST_SUITE_P(Unmarshal, RejectsTest, ::testing::ValuesIn(kRejected), yaml_test::CaseName());

// A mismatch is collected and decoding goes on. The bad port keeps its earlier 111 instead of
// being zeroed, and the host and port that follow it are still stored, so an error does not mean
// that the config is unchanged.
TEST(UnmarshalTest, FittingValuesAreStoredBesideMismatches) {
    SampleConfig cfg = untouched();
    const auto err = decode("proxy:\n  port: bad\nostrel:\n  host: h\n  port: 9\n", cfg);
    // Has to be an ASSERT, since the next line dereferences the optional, which is undefined when
    // it is empty.
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(*err, "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `bad` into int");
    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // macro arguments.
    EXPECT_EQ(cfg, (SampleConfig{111, "h", 9}));
}

// An unknown anchor ends the walk where it is met, unlike a mismatch. `port: 5` comes before it
// and stays stored; the second port and the proxy section come after it and are not reached, so
// the result has 5 and not 6, and 111 and not 7.
TEST(UnmarshalTest, OtherFaultStopsDecodingAtOnce) {
    SampleConfig cfg = untouched();
    EXPECT_TRUE(
        decode("ostrel:\n  port: 5\n  host: *missing\n  port: 6\nproxy: {port: 7}\n", cfg).has_value());
    EXPECT_EQ(cfg, (SampleConfig{111, "keep", 5}));
}

// Each level names the previous one ten times, so the last stands for 10^6 mappings.
TEST(UnmarshalTest, AliasExplosionIsRefused) {
    // The innermost mapping, and the only one with a real key. The text stays short, since each
    // level adds one line, while the number of mappings to visit grows tenfold per level.
    std::string doc = "a0: &a0 {port: 1}\n";
    for (int level = 1; level <= 6; ++level) {
        doc += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " {<<: [";
        // Level 1 becomes `a1: &a1 {<<: [*a0, *a0, ...]}` with ten aliases; the comma goes before
        // every entry but the first.
        for (int i = 0; i < 10; ++i) doc += (i ? ", *a" : "*a") + std::to_string(level - 1);
        doc += "]}\n";
    }
    // This line sets off the expansion. The keys a0 to a6 are unknown to the schema and their
    // values are skipped, so without a known key that refers to a6 nothing would be expanded and
    // the document would be accepted.
    doc += "proxy: *a6\n";
    SampleConfig cfg;
    EXPECT_EQ(decode(doc, cfg), std::optional<std::string>("yaml: document contains excessive aliasing"));
}

// The counterpart to the test above: 300 aliases, each to a mapping with one key, are ordinary use
// and must not trip the same limit. The key `proxy` is repeated on purpose of the count, which
// works because duplicate sections are decoded one after the other, each storing 3 again.
TEST(UnmarshalTest, ModestAliasUseIsAccepted) {
    std::string doc = "base: &b {port: 3}\n";
    for (int i = 0; i < 300; ++i) doc += "proxy: {<<: *b}\n";
    SampleConfig cfg;
    EXPECT_EQ(decode(doc, cfg), std::nullopt);
    EXPECT_EQ(cfg.proxyPort, 3);
}

// Nesting that would exhaust the stack of a recursive walk is decoded; libyaml's cost grows with the
// square of the depth, so beyond a limit nesting is refused.
TEST(UnmarshalTest, DeepNestingIsBounded) {
    // Counted as collections, the root mapping, 9998 wrappers and the innermost `{port: 7}` make
    // 10000 levels, exactly the depth named in the refusal below, so this document is the deepest
    // one that must pass.
    constexpr int kDepth = 9998;  // "proxy" opens one level, the document another
    std::string merges = "proxy: ";
    for (int i = 0; i < kDepth; ++i) merges += "{<<: ";
    merges += "{port: 7}";
    // Closes the wrappers only; the innermost mapping already has its own brace.
    merges += std::string(kDepth, '}');
    SampleConfig cfg;
    EXPECT_EQ(decode(merges, cfg), std::nullopt);
    // The 7 reaches the field through all 9998 merges, which shows that the chain was followed to
    // its end and not just parsed.
    EXPECT_EQ(cfg.proxyPort, 7);

    const std::string tooDeep = "\nunknown: " + std::string(10000, '[') + std::string(10000, ']');
    EXPECT_EQ(decode(tooDeep, cfg), std::optional<std::string>("yaml: line 2: exceeded max depth of 10000"));
}

}  // namespace
