#include "http/punycode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Sample strings of RFC 3492 section 7.1, given there as code points; the expected output in lower
// case, as a lower-case input gives it (the RFC's mixed-case annotations are not implemented).
TEST(Punycode, Rfc3492Samples) {
    struct Case {
        const char* name;
        std::u32string input;
        const char* output;
    } cases[] = {
        {"(A) Arabic (Egyptian)",
         U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628"
         U"\u064A\u061F",
         "egbpdaj6bu4bxfgehfvwxn"},
        {"(B) Chinese (simplified)", U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587",
         "ihqwcrb4cv8a8dqg056pqjye"},
        {"(I) Russian (Cyrillic)",
         U"\u043F\u043E\u0447\u0435\u043C\u0443\u0436\u0435\u043E\u043D\u0438\u043D\u0435\u0433\u043E"
         U"\u0432\u043E\u0440\u044F\u0442\u043F\u043E\u0440\u0443\u0441\u0441\u043A\u0438",
         "b1abfaaepdrnnbgefbadotcwatmq2g4l"},
        {"(L) basic code points kept in their case", U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F",
         "3B-ww4c5e180e575a65lsy2b"},
        {"(R) Japanese", U"\u305D\u306E\u30B9\u30D4\u30FC\u30C9\u3067", "d9juau41awczczp"},
        {"(S) only basic code points: a delimiter ends them", U"-> $1.00 <-", "-> $1.00 <--"},
        {"supplementary plane", U"\U0001F600", "e28h"},
        {"empty", U"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(http::punycodeEncode(c.input), std::optional<std::string>(c.output)) << c.name;
    }
}

TEST(Punycode, HostNamesToAscii) {
    struct Case {
        const char* host;
        std::optional<std::string> ascii;
    } cases[] = {
        {"bücher.example", "xn--bcher-kva.example"},
        {"BÜCHER.Example", "xn--bcher-kva.example"},  // ASCII is lowered too once the name is converted
        {"пример.рф", "xn--e1afmkfd.xn--p1ai"},
        {"ПРИМЕР.РФ", "xn--e1afmkfd.xn--p1ai"},
        {"ЁЖ.рф", "xn--f1a7c.xn--p1ai"},                          // Ё is one of the offset-0x50 capitals
        {"Ελλάδα.gr", "xn--hxakic4aa.gr"},                        // Greek capital Epsilon lowered
        {"Łódź.pl", "xn--d-uga0v4h.pl"},                          // a Latin Extended-A pair
        {"bücher。example．de｡x", "xn--bcher-kva.example.de.x"},  // the other full stops separate labels
        {"bücher.example.", "xn--bcher-kva.example."},            // the root's empty label stays
        {"plain.example", "plain.example"},
        {"b\xfc"
         "cher.example",
         std::nullopt},                              // Latin-1, not UTF-8
        {"b\xc3.example", std::nullopt},             // cut sequence
        {"\xc0\xaf.example", std::nullopt},          // overlong "/"
        {"\xed\xa0\x80.example", std::nullopt},      // surrogate
        {"\xf4\x90\x80\x80.example", std::nullopt},  // beyond U+10FFFF
    };
    for (const Case& c : cases) {
        EXPECT_EQ(http::hostToAscii(c.host), c.ascii) << c.host;
    }
}

}  // namespace
