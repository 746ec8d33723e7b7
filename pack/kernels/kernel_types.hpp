// Values the kernels take by value, shared by the host launchers and the device sources:
// 32-byte seeds, keys and labels as bytes, and 256-bit values, keys and chaining values as
// eight little-endian words (word 0 from bytes 0..3; for a target, word 0 least significant).
#pragma once

#include <cstdint>

#if defined(__CUDACC__)
#define ZLV_HD __host__ __device__ __forceinline__
#else
#define ZLV_HD inline
#endif

namespace zlv::pack {

struct nk_u8x32 {
  std::uint8_t b[32];
};

struct nk_u32x8 {
  std::uint32_t w[8];
};

// Keys and chaining values of the BLAKE3 kernels.
struct Words8 {
  std::uint32_t w[8];
};
using CVWords = Words8;

ZLV_HD std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

ZLV_HD Words8 words8_from_bytes(const std::uint8_t bytes[32]) {
  Words8 w;
  for (int i = 0; i < 8; ++i) w.w[i] = load_le32(bytes + 4 * i);
  return w;
}

ZLV_HD nk_u8x32 u8x32_from_bytes(const std::uint8_t bytes[32]) {
  nk_u8x32 v;
  for (int i = 0; i < 32; ++i) v.b[i] = bytes[i];
  return v;
}

ZLV_HD nk_u32x8 u32x8_from_bytes(const std::uint8_t bytes[32]) {
  nk_u32x8 v;
  for (int i = 0; i < 8; ++i) v.w[i] = load_le32(bytes + 4 * i);
  return v;
}

}  // namespace zlv::pack
