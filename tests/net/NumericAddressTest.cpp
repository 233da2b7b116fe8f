#include "net/NumericAddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct NumericCase {
    std::string text;
    std::optional<std::string> address; // dotted form of the expected address; none = refused
};

std::string dotted(uint32_t networkOrder) {
    char text[INET_ADDRSTRLEN];
    in_addr in{networkOrder};
    return inet_ntop(AF_INET, &in, text, sizeof text);
}

TEST(NumericAddressTest, ReadsTheDottedFormsAndRefusesTheRest) {
    const NumericCase cases[] = {
        // One address in four spellings.
        {"127.0.0.1", "127.0.0.1"},
        {"0x7f.1", "127.0.0.1"},
        {"2130706433", "127.0.0.1"},
        {"0177.0.0.1", "127.0.0.1"},
        // Hexadecimal prefix and letters in either case.
        {"0X7F.0.0.0x1", "127.0.0.1"},
        {"0xAb.0xcD.0xeF.0x0", "171.205.239.0"},
        // The last part fills the bytes left.
        {"1.2.65535", "1.2.255.255"},
        {"1.16777215", "1.255.255.255"},
        {"4294967295", "255.255.255.255"},
        {"0xffffffff", "255.255.255.255"},
        {"1.2.3.255", "1.2.3.255"},
        // Digits 8 and 9 keep their face value after an octal prefix: "08" is 0 * 8 + 8,
        // "019" is 1 * 8 + 9.
        {"08", "0.0.0.8"},
        {"019.0.0.1", "17.0.0.1"},
        // A part without digits is 0, so an empty text is 0.0.0.0.
        {"", "0.0.0.0"},
        {"1..2", "1.0.0.2"},
        {"1.2.3.", "1.2.3.0"},
        {"0x.1", "0.0.0.1"},
        // White space may follow the last part only.
        {"127.0.0.1  \t\r\n", "127.0.0.1"},
        {"  ", "0.0.0.0"},
        {" 127.0.0.1", std::nullopt},
        {"127.0.0.1 x", std::nullopt},
        {"127.0 .0.1", std::nullopt},
        // Limits of each part.
        {"256.1.1.1", std::nullopt},
        {"1.0x100.1.1", std::nullopt},
        {"1.2.3.256", std::nullopt},
        {"1.2.65536", std::nullopt},
        {"1.16777216", std::nullopt},
        {"4294967296", std::nullopt},
        {"99999999999999999999999999", std::nullopt},
        // Other characters and too many parts.
        {"1.2.3.4x", std::nullopt},
        {"1a", std::nullopt},
        {"0x1g", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1.2.3.4.", std::nullopt},
        {"localhost", std::nullopt},
        {"-1", std::nullopt},
    };
    for (const NumericCase& c : cases) {
        SCOPED_TRACE("text \"" + c.text + "\"");
        const std::optional<uint32_t> parsed = parseNumericIPv4(c.text);
        if (c.address) {
            ASSERT_TRUE(parsed.has_value());
            EXPECT_EQ(dotted(*parsed), *c.address);
        } else {
            EXPECT_FALSE(parsed.has_value()) << "read as " << dotted(*parsed);
        }
    }
}

} // namespace
