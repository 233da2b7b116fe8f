#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The privilege bits that have server behaviour. Every other bit is stored and sent unchanged.
enum AccessBit : unsigned {
    UploadFile = 1,
    DownloadFile = 2,
    CreateFolder = 5,
    DeleteItem = 6,
    RenameItem = 7,
    MoveItem = 8,
    ReadChat = 9,
    SendChat = 10,
    OpenChat = 11,
    CreateAccount = 14,
    DeleteAccount = 15,
    ReadAccount = 16,
    ModifyAccount = 17,
    ReadNews = 20,
    PostNews = 21,
    DisconnectUser = 22,
    CannotBeDisconnected = 23,
    GetClientInfo = 24,
    UploadAnywhere = 25,
    AnyName = 26,
    NoAgreement = 27,
    ViewDropBoxes = 30,
    MakeAlias = 31,
    Broadcast = 32,
    NewsDeleteArticle = 33,
    NewsCreateCategory = 34,
    NewsDeleteCategory = 35,
    NewsCreateBundle = 36,
    NewsDeleteBundle = 37,
    SendMessage = 40,
};

// 64 privilege bits kept as their 8 wire bytes. Bit n is bit (7 - n % 8) of byte n / 8, so bit 0
// is the most significant bit of the first byte.
class AccessBits {
public:
    static constexpr size_t kSize = 8;

    // Whether bit is set; bits from 64 on are never set.
    bool has(unsigned bit) const {
        return bit < 64 && (mBytes[bit / 8] & (0x80u >> (bit % 8))) != 0;
    }

    // Sets or clears bit; bits from 64 on are ignored.
    void set(unsigned bit, bool on = true) {
        if (bit >= 64)
            return;
        uint8_t mask = static_cast<uint8_t>(0x80u >> (bit % 8));
        if (on)
            mBytes[bit / 8] |= mask;
        else
            mBytes[bit / 8] &= static_cast<uint8_t>(~mask);
    }

    // The 8 bytes in wire order.
    const uint8_t* bytes() const { return mBytes.data(); }

    // Bits from the first len bytes at data (at most 8); missing bytes read as zero.
    static AccessBits fromBytes(const uint8_t* data, size_t len) {
        AccessBits bits;
        for (size_t i = 0; i < kSize && i < len; ++i)
            bits.mBytes[i] = data[i];
        return bits;
    }

    // Whether every bit set here is set in held too.
    bool isWithin(const AccessBits& held) const {
        for (size_t i = 0; i < kSize; ++i)
            if ((mBytes[i] & ~held.mBytes[i]) != 0)
                return false;
        return true;
    }

    bool operator==(const AccessBits&) const = default;

private:
    std::array<uint8_t, kSize> mBytes{};
};
