/*
 * Checks the news wire format in both directions without a server. Requests go from raw bytes or a
 * field list through parseNewsPath() and readNewsRequest() into structures, while the entry and
 * list builders turn structures into bytes. Expected bytes are mostly spelled out in hex, so a
 * mistake shared by a builder and its reader cannot hide. Path parsing takes a depth limit from
 * the caller and reports a problem value next to the elements.
 */
#include "news/NewsWire.h"
#include "NewsBytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using newsbytes::hex;
using newsbytes::path;

// A path is a two-byte count, then for each element two ignored bytes, a length byte and the name.
// Trailing bytes are accepted, missing ones are not.
TEST(NewsPath, ReadsElementsAndRefusesWhatIsCutDeepOrNameless) {
    struct Case {
        const char* what;
        std::string bytes;
        NewsPathProblem problem;
        NewsPath elements;
    };
    const Case cases[] = {
        {"no bytes: the root", "", NewsPathProblem::None, {}},
        {"a count of 0", hex("00 00"), NewsPathProblem::None, {}},
        {"the wire example",
         hex("00 02 00 00 07 47 65 6E 65 72 61 6C 00 00 04 4E 65 77 73"),
         NewsPathProblem::None,
         {"General", "News"}},
        {"the two ignored bytes may hold anything",
         hex("00 01 FF FF 01 41"),
         NewsPathProblem::None,
         {"A"}},
        {"bytes after the last element",
         hex("00 01 00 00 01 41 99 98"),
         NewsPathProblem::None,
         {"A"}},
        {"a 255-byte name",
         hex("00 01 00 00 FF") + std::string(255, 'n'),
         NewsPathProblem::None,
         {std::string(255, 'n')}},
        {"one byte", hex("00"), NewsPathProblem::Malformed, {}},
        {"a count without elements", hex("00 01"), NewsPathProblem::Malformed, {}},
        {"a name past the end", hex("00 01 00 00 05 41 42"), NewsPathProblem::Malformed, {}},
        {"the second element missing", hex("00 02 00 00 01 41"), NewsPathProblem::Malformed, {}},
        {"an empty name", hex("00 01 00 00 00"), NewsPathProblem::Malformed, {}},
        {"deeper than allowed", path({"a", "b", "c", "d", "e"}), NewsPathProblem::TooDeep, {}},
        {"a count of 65535", hex("FF FF 00 00 01 41"), NewsPathProblem::TooDeep, {}},
    };
    for (const Case& c : cases) {
        // With a limit of 4, five elements are too deep. The count of 65535 with one element
        // behind it must also give TooDeep, not Malformed, so the count has to be judged before
        // the elements are read. Every refused case expects an empty element list.
        ParsedNewsPath parsed = parseNewsPath(c.bytes, 4);
        EXPECT_EQ(parsed.problem, c.problem) << c.what;
        EXPECT_EQ(parsed.elements, c.elements) << c.what;
    }
}

TEST(NewsRequestFields, TakeTheLastOfEachIdAndReadAbsentOnesAsEmpty) {
    HLObjectList fields;
    std::string first = path({"A"}), second = path({"B", "C"});
    fields.addField(FieldNewsPath, first.size(), first.data());
    fields.addField(FieldNewsPath, second.size(), second.data());
    fields.addIntField(FieldNewsArticleId, 7, 2);
    fields.addTextField(FieldNewsTitle, "title");
    fields.addIntField(FieldNewsRecursive, 1, 2);
    NewsRequest request = readNewsRequest(fields, 16);
    EXPECT_EQ(request.path.elements, (NewsPath{"B", "C"}));
    EXPECT_EQ(request.articleId, 7u);
    EXPECT_EQ(request.title, "title");
    EXPECT_TRUE(request.recursive);
    // An absent flavor reads as unset, while an absent body reads as an empty text.
    EXPECT_FALSE(request.flavor);
    EXPECT_EQ(request.body, "");

    NewsRequest empty = readNewsRequest(HLObjectList{}, 16);
    EXPECT_EQ(empty.path.problem, NewsPathProblem::None);
    EXPECT_TRUE(empty.path.elements.empty());
    EXPECT_FALSE(empty.recursive);
}

TEST(NewsRecords, BundleCategoryAndArticleListAreTheWireExamples) {
    EXPECT_EQ(bundleEntry("General", 1), hex("00 02 00 01 07") + "General");
    EXPECT_EQ(categoryEntry("News", 2), hex("00 03 00 02") + std::string(24, '\0') + "\x04News");
    // Both values are clamped to their fields: the name to the 255 bytes its length byte can
    // state, and the count of 70000 to FF FF. Plain truncation to 16 bits would have given 4464.
    EXPECT_EQ(bundleEntry(std::string(300, 'x'), 70000),
              hex("00 02 FF FF FF") + std::string(255, 'x'));

    std::vector<ArticleEntry> articles(2);
    articles[0] = {1, {0x07, 0xE8, 0, 0, 0x00, 0x62, 0x37, 0xC0}, 0, 0, "Hello", "alice", 11};
    articles[1] = {2, {0x07, 0xE8, 0, 0, 0x00, 0x63, 0x66, 0x18}, 1, 0, "Re: Hello", "bob", 3};
    const std::string expected =
        hex("00 00 00 00  00 00 00 02  04 4E 65 77 73  00 "
            "00 00 00 01  07 E8 00 00 00 62 37 C0  00 00 00 00  00 00 00 00  00 01 "
            "05 48 65 6C 6C 6F  05 61 6C 69 63 65  0A 74 65 78 74 2F 70 6C 61 69 6E  00 0B "
            "00 00 00 02  07 E8 00 00 00 63 66 18  00 00 00 01  00 00 00 00  00 01 "
            "09 52 65 3A 20 48 65 6C 6C 6F  03 62 6F 62  0A 74 65 78 74 2F 70 6C 61 69 6E  00 03");
    EXPECT_EQ(articleListData("News", "", articles), expected);
    // The size functions must agree with the bytes really built, here 14 for the header plus 47
    // and 49 for the articles, 110 in all.
    EXPECT_EQ(articleListHeaderSize("News", "") + articleEntrySize(articles[0]) +
                  articleEntrySize(articles[1]),
              expected.size());
}

} // namespace
