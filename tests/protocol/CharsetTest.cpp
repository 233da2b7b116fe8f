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
    EXPECT_EQ(MessageTable::text(9999), "");
    EXPECT_EQ(cp932ToUtf8(MessageTable::text(201)), MessageTable::utf8(201));
}

TEST(Charset, InvalidBytesAreReplacedForReaders) {
    EXPECT_EQ(cp932ToUtf8("a\x82"), "a\xEF\xBF\xBD");
    EXPECT_EQ(cp932ToUtf8(std::string("\xFF"
                                      "b")),
              "\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(cp932ToUtf8("plain"), "plain");
}

} // namespace
