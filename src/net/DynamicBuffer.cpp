#include "net/DynamicBuffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace {
// Small blocks grow to at least this, so a stream of tiny appends does not reallocate each time.
constexpr uint32_t kMinBlock = 64;
} // namespace

DynamicBuffer::DynamicBuffer(uint32_t initialSize) {
    resize(initialSize);
}

DynamicBuffer::~DynamicBuffer() {
    release();
}

DynamicBuffer::DynamicBuffer(DynamicBuffer&& other) noexcept
    : mBlock(std::exchange(other.mBlock, nullptr)), mHead(std::exchange(other.mHead, 0)),
      mSize(std::exchange(other.mSize, 0)), mCapacity(std::exchange(other.mCapacity, 0)),
      mHint(std::exchange(other.mHint, 0)) {}

DynamicBuffer& DynamicBuffer::operator=(DynamicBuffer&& other) noexcept {
    if (this != &other) {
        release();
        mBlock = std::exchange(other.mBlock, nullptr);
        mHead = std::exchange(other.mHead, 0);
        mSize = std::exchange(other.mSize, 0);
        mCapacity = std::exchange(other.mCapacity, 0);
        mHint = std::exchange(other.mHint, 0);
    }
    return *this;
}

uint8_t DynamicBuffer::at(uint32_t pos) const {
    if (pos >= mSize) {
        std::fprintf(stderr, "assertion failed: inPos < mSize\n");
        std::abort();
    }
    return mBlock[mHead + pos];
}

void DynamicBuffer::release() noexcept {
    if (mBlock) {
        // What the block last held (its read offset plus its content), not its capacity: a
        // burst once makes the blocks large, and the next quiet fill goes back to its own size.
        uint32_t used = mHead + mSize;
        mHint = used < kMaxHint ? used : kMaxHint;
    }
    std::free(mBlock);
    mBlock = nullptr;
    mHead = mSize = mCapacity = 0;
}

void DynamicBuffer::resize(uint32_t n) {
    if (n == 0) {
        release();
        return;
    }
    if (n <= mCapacity - mHead) {
        mSize = n;
        return;
    }
    if (n <= mCapacity && mHead > 0) {
        // Room exists behind the read offset: slide the content to the front.
        std::memmove(mBlock, mBlock + mHead, mSize);
        mHead = 0;
        mSize = n;
        return;
    }
    uint64_t want = uint64_t{mCapacity} * 2;
    if (want < n)
        want = n;
    if (want < kMinBlock)
        want = kMinBlock;
    if (mCapacity == 0 && want < mHint)
        want = mHint;
    if (want > UINT32_MAX)
        want = UINT32_MAX;
    uint8_t* block;
    if (mHead == 0) {
        // The allocator may grow the block where it lies, or remap a large one, instead of
        // copying everything queued so far.
        block = static_cast<uint8_t*>(std::realloc(mBlock, want));
        if (!block)
            throw std::bad_alloc();
    } else {
        block = static_cast<uint8_t*>(std::malloc(want));
        if (!block)
            throw std::bad_alloc();
        std::memcpy(block, mBlock + mHead, mSize);
        std::free(mBlock);
    }
    mBlock = block;
    mHead = 0;
    mCapacity = static_cast<uint32_t>(want);
    mSize = n;
}

uint8_t* DynamicBuffer::extend(uint32_t n) {
    // The sum would wrap into a small size and the caller would write past the block.
    if (n > UINT32_MAX - mSize)
        throw std::length_error("DynamicBuffer: size would pass 4 GiB");
    uint32_t old = mSize;
    if (n != 0)
        resize(old + n);
    return bytes() + old;
}

void DynamicBuffer::append(const void* data, uint32_t n) {
    if (n == 0)
        return;
    std::memcpy(extend(n), data, n);
}

void DynamicBuffer::consume(uint32_t n) {
    if (n >= mSize) {
        release();
        return;
    }
    mHead += n;
    mSize -= n;
    // A large block that now holds little is given back, so one burst does not pin memory.
    if (mCapacity > 64 * 1024 && mSize < mCapacity / 8) {
        auto* block = static_cast<uint8_t*>(std::malloc(mSize));
        if (block) {
            std::memcpy(block, mBlock + mHead, mSize);
            std::free(mBlock);
            mBlock = block;
            mHead = 0;
            mCapacity = mSize;
        }
    }
}
