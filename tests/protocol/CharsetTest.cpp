/*
 * Pins, byte for byte, how text moves between CP932, Mac Roman and UTF-8, and where a string may
 * be cut to fit a byte limit. Non-ASCII inputs and results are spelled as hex escapes, so the
 * checks do not hang on the encoding of the source. The table-driven tests walk rows of input and
 * expected result, and print the input or limit of a row that fails.
 */
#include "protocol/Charset.h"
#include "protocol/MessageTable.h"

#include <gtest/gtest.h>

namespace {

TEST(Charset, MessageTableGoesOutAsCP932) {
    // "まず挨拶して下さい。"
    EXPECT_EQ(MessageTable::text(201), "\x82\xDC\x82\xB8\x88\xA5\x8E\x41\x82\xB5\x82\xC4\x89\xBA"
                                       "\x82\xB3\x82\xA2\x81\x42");
    EXPECT_EQ(MessageTable::text(202), "\r               << ");
    EXPECT_EQ(MessageTable::text(203), " >>");
    // An unknown message number gives an empty string, not an error.
    EXPECT_EQ(MessageTable::text(9999), "");
    EXPECT_EQ(cp932ToUtf8(MessageTable::text(201)), MessageTable::utf8(201));
}

TEST(Charset, InvalidBytesAreReplacedForReaders) {
    // 0x82 opens a two-byte CP932 character; with nothing after it, it becomes one U+FFFD (EF BF
    // BD).
    EXPECT_EQ(cp932ToUtf8("a\x82"), "a\xEF\xBF\xBD");
    // The literal is split because a hex escape would take the "b" as a further digit.
    EXPECT_EQ(cp932ToUtf8(std::string("\xFF"
                                      "b")),
              "\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(cp932ToUtf8("plain"), "plain");
}

TEST(Charset, RecognisesWellFormedUtf8) {
    struct Case {
        const char* bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"caf\xC3\xA9", true},
        {"\xE6\x97\xA5\xE6\x9C\xAC", true}, // 日本
        {"\xF0\x9F\x98\x80", true},         // an emoji
        {"\xF4\x8F\xBF\xBF", true},         // U+10FFFF
        {"caf\xE9", false},                 // MacRoman or Latin-1, not UTF-8
        {"\xC0\xAF", false},                // overlong
        {"\xE0\x80\xAF", false},            // overlong
        {"\xED\xA0\x80", false},            // a surrogate
        {"\xF4\x90\x80\x80", false},        // past U+10FFFF
        {"\xE6\x97", false},                // cut off
        {"\x80", false},                    // a lone continuation byte
    };
    for (const Case& c : cases)
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.bytes;
}

TEST(Charset, ConvertsForOldAndModernClients) {
    struct Case {
        const char* from;
        std::string (*convert)(std::string_view);
        const char* to;
    };
    // A four-byte emoji gives one "?", but the two bytes of a cut-off character give one each.
    // modernTextToUtf8 passes valid UTF-8 through and reads anything else here as Mac Roman, so 8E
    // becomes é.
    const Case cases[] = {
        // CP932 holds kana, kanji and ASCII; "?" stands for each character it cannot hold.
        {"\xE3\x81\x93\xE3\x82\x93 ok", toCP932Lossy, "\x82\xB1\x82\xF1 ok"},
        {"a\xF0\x9F\x98\x80"
         "b",
         toCP932Lossy, "a?b"},
        {"caf\xC3\xA9", toCP932Lossy, "caf?"},
        {"x\xE6\x97", toCP932Lossy, "x??"},
        {"caf\x8E \xDB\xF0", macRomanToUtf8, "caf\xC3\xA9 \xE2\x82\xAC\xEF\xA3\xBF"},
        {"caf\xC3\xA9", modernTextToUtf8, "caf\xC3\xA9"},
        {"caf\x8E", modernTextToUtf8, "caf\xC3\xA9"},
        {"\x82\xB1\x82\xF1", cp932ToUtf8, "\xE3\x81\x93\xE3\x82\x93"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.convert(c.from), c.to) << c.from;
}

TEST(Charset, CutsOnlyBetweenCharacters) {
    const std::string text = "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"; // a é 日 emoji
    struct Case {
        size_t limit;
        size_t kept;
    };
    // Characters start at offsets 0, 1, 3 and 6, so a limit of 5 falls inside 日 and keeps 3 bytes.
    const Case cases[] = {{0, 0}, {1, 1}, {2, 1},   {3, 3},  {5, 3},
                          {6, 6}, {9, 6}, {10, 10}, {99, 10}};
    for (const Case& c : cases)
        EXPECT_EQ(cutAtCharacter(text, c.limit), text.substr(0, c.kept)) << c.limit;
}

TEST(Charset, CutsCP932OnlyBetweenCharacters) {
    // a, 日, half-width ｱ, 表 (its second byte is a backslash), a full-width space
    const std::string text = "a\x93\xFA\xB1\x95\x5C\x81\x40";
    struct Case {
        size_t limit;
        size_t kept;
    };
    // A limit of 5 would split 95 5C, so 4 bytes are kept.
    const Case cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 4},
                          {5, 4}, {6, 6}, {7, 6}, {8, 8}, {99, 8}};
    for (const Case& c : cases)
        EXPECT_EQ(cutCP932AtCharacter(text, c.limit), text.substr(0, c.kept)) << c.limit;
}

} // namespace
