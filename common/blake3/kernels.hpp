// Internal: the SIMD compression kernels behind blake3.cpp's dispatch (blake3_avx2.cpp,
// blake3_avx512.cpp). Those files are compiled for their instruction sets, so this header
// declares plain functions on raw pointers only: an inline or template function shared with the
// portable files could be emitted from a kernel object and then run on a CPU without that
// instruction set.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zlv::blake3::kernels {

// Eight inputs of `blocks` whole 64-byte blocks each, compressed in parallel from chaining value
// `key` (8 words). Input j uses counter `counter + j` when `increment_counter`, else `counter`.
// Every block gets `flags`, the first also `flags_start`, the last also `flags_end`. Writes eight
// chaining values (8 words each) to `out`; all input is read before `out` is written, so `out`
// may overlap the inputs (in-place parent layers). Unless null, the 512·`blocks` bytes from
// `prefetch` (the input of a later call) are requested into cache on the way.
void hash8_avx2(const std::uint8_t* const inputs[8], std::size_t blocks, const std::uint32_t key[8],
                std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                std::uint8_t flags_start, std::uint8_t flags_end, const std::uint8_t* prefetch,
                std::uint32_t out[64]);

// Eight consecutive 64-byte blocks of a root node's output stream, for block counters
// `counter` .. `counter + 7`, written in order to `out` (512 bytes).
void xof8_avx2(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
               std::uint64_t counter, std::uint8_t flags, std::uint8_t out[512]);

// The same for sixteen inputs (AVX-512F); `prefetch` covers 1024·`blocks` bytes, `out` sixteen
// chaining values, and xof16 sixteen consecutive blocks (1024 bytes).
void hash16_avx512(const std::uint8_t* const inputs[16], std::size_t blocks,
                   const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                   std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                   const std::uint8_t* prefetch, std::uint32_t out[128]);
void xof16_avx512(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                  std::uint64_t counter, std::uint8_t flags, std::uint8_t out[1024]);

}  // namespace zlv::blake3::kernels
