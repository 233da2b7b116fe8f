#pragma once

#include <cstddef>
#include <cstdint>

// A byte buffer that holds exactly size() bytes of content. An empty buffer owns no memory at
// all, so idle connections cost nothing; while it holds bytes, appends grow the block
// geometrically and consume() only moves a read offset, so streaming through it costs
// amortised O(1) per byte rather than a reallocation per change.
class DynamicBuffer {
public:
    DynamicBuffer() = default;
    explicit DynamicBuffer(uint32_t initialSize);
    ~DynamicBuffer();
    DynamicBuffer(const DynamicBuffer&) = delete;
    DynamicBuffer& operator=(const DynamicBuffer&) = delete;
    DynamicBuffer(DynamicBuffer&& other) noexcept;
    DynamicBuffer& operator=(DynamicBuffer&& other) noexcept;

    uint32_t size() const noexcept { return mSize; }
    bool empty() const noexcept { return mSize == 0; }
    // Start of the content; null when empty. Invalidated by resize, append and consume.
    uint8_t* bytes() noexcept { return mBlock ? mBlock + mHead : nullptr; }
    const uint8_t* bytes() const noexcept { return mBlock ? mBlock + mHead : nullptr; }

    // The byte at pos; pos at or beyond size() is a programming error and aborts.
    uint8_t at(uint32_t pos) const;

    // Sets the size to n, keeping the leading bytes; new bytes are uninitialised. resize(0)
    // frees the block.
    void resize(uint32_t n);
    // Grows the content by n uninitialised bytes and returns the first of them. Sizes are 32-bit:
    // a size that would pass UINT32_MAX throws std::length_error and leaves the buffer as it was.
    uint8_t* extend(uint32_t n);
    // Appends n bytes copied from data; throws std::length_error like extend.
    void append(const void* data, uint32_t n);
    // Drops the first n bytes (n <= size()); consuming everything frees the block.
    void consume(uint32_t n);

    // Bytes reserved by the block (for memory accounting and tests).
    uint32_t capacity() const noexcept { return mCapacity; }

    static constexpr uint32_t kMaxHint = 16 * 1024;

private:
    void release() noexcept;

    uint8_t* mBlock = nullptr;
    uint32_t mHead = 0;     // offset of the first content byte in mBlock
    uint32_t mSize = 0;     // content bytes
    uint32_t mCapacity = 0; // bytes allocated in mBlock
    // How much the block last released held (up to kMaxHint): a buffer that fills and empties
    // again and again (a connection's output, pass after pass) takes a block of that size at
    // once instead of growing into it again. Costs no memory while the buffer is empty.
    uint32_t mHint = 0;
};
