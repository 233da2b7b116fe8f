#include "services/TrackerDatagram.h"
#include "support/WireBytes.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using namespace std::string_literals;
using wirebytes::u16;
using wirebytes::u32;

// The fixed head: version 1, port, users, reserved 0, the server identifier.
std::string head(unsigned port, unsigned users) {
    return u16(1) + u16(port) + u16(users) + u16(0) + u32(kTrackerServerId);
}

struct DatagramCase {
    const char* what;
    uint16_t port;
    uint64_t users;
    std::string name, description, pass;
    std::string expected;
};

void PrintTo(const DatagramCase& c, std::ostream* out) {
    *out << c.what;
}

class TrackerDatagramTest : public testing::TestWithParam<DatagramCase> {};

TEST_P(TrackerDatagramTest, BytesAreExact) {
    const DatagramCase& c = GetParam();
    EXPECT_EQ(trackerDatagram(c.port, c.users, c.name, c.description, c.pass), c.expected);
}

const std::string k256(256, 'n');
const std::string k255(255, 'n');

// Octal escapes: a hexadecimal one would swallow the letters after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrackerDatagramTest,
    testing::Values(DatagramCase{"threeByteNameTwoByteDescriptionNoPass", 5500, 3, "abc", "de", "",
                                 head(5500, 3) + "\003abc\002de\000"s},
                    DatagramCase{"passEndsTheDatagram", 5500, 3, "abc", "de", "s3cr",
                                 head(5500, 3) + "\003abc\002de\004s3cr"s},
                    DatagramCase{"emptyNameAndDescriptionKeepTheirLengthBytes", 1, 0, "", "", "",
                                 head(1, 0) + "\000\000\000"s},
                    DatagramCase{"nameOf256BytesIsCutTo255", 5500, 1, k256, "", "",
                                 head(5500, 1) + "\377" + k255 + "\000\000"s},
                    DatagramCase{"everyTextIsCutTo255", 5500, 1, k256, k256 + "d", k256 + "pp",
                                 head(5500, 1) + "\377" + k255 + "\377" + k255 + "\377" + k255},
                    DatagramCase{"userCountAbove65535IsSentModulo65536", 65535, 70000, "a", "b", "",
                                 head(65535, 70000 - 65536) + "\001a\001b\000"s},
                    DatagramCase{"userCount65536IsZero", 5500, 65536, "a", "b", "",
                                 head(5500, 0) + "\001a\001b\000"s}),
    [](const testing::TestParamInfo<DatagramCase>& info) { return info.param.what; });

} // namespace
