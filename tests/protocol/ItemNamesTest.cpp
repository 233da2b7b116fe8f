// Item names between the disk and modern clients: what each stored form is shown as, what a
// sent name is stored as, and that every stored name is reached by the text it is shown as.
#include "protocol/ItemNames.h"
#include "protocol/Charset.h"
#include "protocol/HLPacket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const std::string kJapaneseCP932 = "\x93\xFA\x96\x7B.txt";        // 日本.txt
const std::string kJapaneseUtf8 = "\xE6\x97\xA5\xE6\x9C\xAC.txt"; // 日本.txt
const std::string kAccentUtf8 = "\xC3\xA9.txt";                   // é.txt
const std::string kAccentMacRoman = "\x8E.txt";                   // é.txt
const std::string kKatakanaUtf8 = "\xEF\xBE\x83\xEF\xBD\xA9";     // ﾃｩ, half-width
const std::string kTableUtf8 = "\xE8\xA1\xA8";                    // 表: 95 5C in CP932
const std::string kYenUtf8 = "\xC2\xA5";                          // ¥: 5C in CP932
const std::string kNecIbmCP932 = "\xED\x40";                      // 纊, a duplicate code

TEST(ItemNames, StoredNamesAsModernClientsSeeThem) {
    struct Case {
        std::string stored;
        std::string shown;
    };
    const Case cases[] = {
        {"plain name.txt", "plain name.txt"},
        {kJapaneseCP932, kJapaneseUtf8},
        // UTF-8 first: these bytes are half-width katakana in CP932 as well.
        {kAccentUtf8, kAccentUtf8},
        {kAccentMacRoman, kAccentUtf8},
        // Read as CP932 but written back as FA 5C: not CP932 as far as names go.
        {kNecIbmCP932, macRomanToUtf8(kNecIbmCP932)},
        {"\x82", macRomanToUtf8("\x82")}, // a CP932 lead byte cut off
    };
    for (const Case& c : cases) {
        EXPECT_EQ(modernName(c.stored), c.shown) << c.stored;
        EXPECT_EQ(shownName(c.stored, NameForm::Modern), c.shown);
        EXPECT_EQ(shownName(c.stored, NameForm::Stored), c.stored);
    }
}

TEST(ItemNames, SentNamesAreStoredAsCP932WhereItHoldsThemAndComeBackAsTyped) {
    struct Case {
        std::string sent;
        std::string stored;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {kJapaneseUtf8, kJapaneseCP932},
        {kAccentUtf8, kAccentUtf8},     // CP932 has no é
        {kAccentMacRoman, kAccentUtf8}, // what a client sends when MacRoman holds every character
        // The CP932 form would come back as another name, or hold a backslash byte, or turn a
        // character into a separator: the UTF-8 text is stored instead.
        {kKatakanaUtf8, kKatakanaUtf8},
        {kTableUtf8, kTableUtf8},
        {kYenUtf8, kYenUtf8},
        {"\xE3\x83\x95\xE3\x82\xA9\xE3\x83\xAB\xE3\x83\x80", "\x83\x74\x83\x48\x83\x8B\x83\x5F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        EXPECT_EQ(storedName(c.sent), c.stored);
        EXPECT_EQ(modernName(storedName(c.sent)), modernTextToUtf8(c.sent));
        EXPECT_TRUE(isValidPathElement(storedName(c.sent)));
    }
}

TEST(ItemNames, EveryStoredNameIsReachedByTheNameItIsShownAs) {
    const std::string stored[] = {
        "plain",
        kJapaneseCP932,
        kAccentUtf8,
        kAccentMacRoman,
        kNecIbmCP932,
        "\xC3\xA9",
        /* ﾃｩ stored by an old client */ "\x82\xA0\xFF",
        kKatakanaUtf8,
    };
    for (const std::string& name : stored) {
        SCOPED_TRACE(name);
        const std::string shown = modernName(name);
        auto candidates = storedNameCandidates(shown);
        ASSERT_FALSE(candidates.empty());
        EXPECT_EQ(candidates.front(), storedName(shown));
        EXPECT_NE(std::find(candidates.begin(), candidates.end(), name), candidates.end());
        for (const std::string& candidate : candidates)
            EXPECT_EQ(modernName(candidate), shown);
        // A client that sends the shown name in MacRoman reaches it as well.
        if (auto macRoman = macRomanForm(shown); macRoman && !isValidUtf8(*macRoman))
            EXPECT_EQ(storedNameCandidates(*macRoman), candidates);
    }
}

TEST(ItemNames, NamesThatMustNotReachTheFileSystemStayInvalidInEveryForm) {
    const std::string sent[] = {
        "",        ".",         "..", "a/b", "a\\b", std::string("a\0b", 3), ".Trash-1000",
        "\x8E/..", "\xC3\xA9/x"};
    for (const std::string& name : sent) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(storedNameCandidates(name).empty());
        EXPECT_FALSE(isValidPathElement(storedName(name)));
    }
}

} // namespace
