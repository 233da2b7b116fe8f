#include "web/FormReader.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs read(std::string_view text) {
    FormValues values;
    readUrlEncoded(text, values);
    return values.all();
}

TEST(FormReaderTest, ReadsVariablesInOrderAsBrowsersEncodeThem) {
    struct Case {
        const char* text;
        Pairs expected;
    } cases[] = {
        {"", {}},
        {"a=1&b=two", {{"a", "1"}, {"b", "two"}}},
        {"confirm=+Yes+", {{"confirm", " Yes "}}},
        {"m=%E3%81%82%0d%0A", {{"m", "\xE3\x81\x82\r\n"}}},
        {"k%61y=v%3Dw&x=a=b", {{"kay", "v=w"}, {"x", "a=b"}}},
        {"flag&empty=", {{"flag", ""}, {"empty", ""}}},
        {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
        {"nul=%00end", {{"nul", std::string("\0end", 4)}}},
        // What no browser sends: kept as it stands, or skipped when it names nothing.
        {"p=100%&q=%4&r=%zz&s=%", {{"p", "100%"}, {"q", "%4"}, {"r", "%zz"}, {"s", "%"}}},
        {"&&=x&%3D&=&", {{"=", ""}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read(c.text), c.expected) << c.text;
}

TEST(FormReaderTest, TheFirstOfTwoValuesIsTheOneFound) {
    FormValues values;
    readUrlEncoded("maxUsers=1", values);
    readUrlEncoded("maxUsers=2&other", values);
    ASSERT_TRUE(values.find("maxUsers"));
    EXPECT_EQ(*values.find("maxUsers"), "1");
    EXPECT_TRUE(values.has("other"));
}

TEST(FormReaderTest, WireTextIsCP932WithCarriageReturns) {
    EXPECT_EQ(wireTextOf("\xE3\x81\x82 one\r\ntwo\nthree\rfour"), "\x82\xa0 one\rtwo\rthree\rfour");
    EXPECT_EQ(wireTextOf(""), "");
    EXPECT_EQ(wireTextOf("\xF0\x9F\x98\x80"), std::nullopt); // no CP932 form
    EXPECT_EQ(wireTextOf("\xFF"), std::nullopt);             // not UTF-8
}

} // namespace
