// How a transfer worker cuts its stream into chunks and how long a download waits after a
// chunk to keep to max_download_speed. The progress meter, the ratios and the speed limit all
// work chunk by chunk, so these rules fix what each of them sees.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

constexpr uint32_t kDefaultChunkSize = 8192;

// A download's chunk: half the socket's send buffer when more than 128 KiB remain and the buffer
// is above 16385 bytes, else 8192. Chosen once, when the data starts to move.
uint32_t downloadChunkSize(uint64_t remaining, int sendBufferSize);

// An upload's buffer. Nobody sees how an upload is cut (neither the ratios nor the speed limit
// apply to it), so it is cut for speed: each receive takes what has arrived, up to this, and
// one write stores it. Small receives would cost a window update each, and the receive buffer
// is still small when a connection starts.
constexpr uint32_t kUploadBufferSize = 1u << 20;

// The chunks in which `remaining` bytes leave: full chunks, then what is left.
std::vector<uint32_t> chunkSizes(uint32_t remaining, uint32_t chunkSize);

// The pause after a download chunk of n bytes that took `elapsed` to send, so that the
// download keeps to limitBitsPerSecond (0: no limit). The chunk should take n / (limit / 8)
// seconds; the pause is what it still lacks. A chunk that took no measurable time is paced in
// full. A limit below 8 bits per second still allows one byte per second.
std::chrono::microseconds downloadPause(uint32_t limitBitsPerSecond, uint32_t n,
                                        std::chrono::microseconds elapsed);
