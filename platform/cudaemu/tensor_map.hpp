// What the emulated cuTensorMapEncodeTiled writes into the 128 opaque bytes of a CUtensorMap,
// and how the device side reads it back for its tensor-memory loads. A descriptor that was not
// written by the encoder (or was overwritten) does not decode, so a kernel that loads through
// a stale or garbage map fails loudly instead of copying from a wrong address.
#pragma once

#include <cstdint>
#include <cstring>

namespace zlv::cudaemu {

inline constexpr std::uint32_t TENSOR_MAP_MAGIC = 0x544d4150;  // "PAMT"

struct TensorMapDesc {
  std::uint32_t magic = 0;
  std::uint32_t data_type = 0;   // CUtensorMapDataType
  std::uint32_t rank = 0;        // 1..5
  std::uint32_t elem_size = 0;   // bytes per element
  std::uint32_t interleave = 0;  // CUtensorMapInterleave
  std::uint32_t swizzle = 0;     // CUtensorMapSwizzle
  std::uint32_t l2_promotion = 0;
  std::uint32_t oob_fill = 0;
  std::uint64_t global_address = 0;
  std::uint32_t global_dim_minus1[5] = {};  // element counts - 1 (a dimension may be 2^32)
  std::uint64_t global_stride[4] = {};      // bytes, of dimensions 1..rank-1
  std::uint16_t box_dim[5] = {};            // elements, 1..256
  std::uint8_t element_stride[5] = {};      // 1..8
};
static_assert(sizeof(TensorMapDesc) <= 128, "must fit a CUtensorMap");

inline void encode_desc(const TensorMapDesc& d, void* tensor_map_128_bytes) {
  std::memset(tensor_map_128_bytes, 0, 128);
  std::memcpy(tensor_map_128_bytes, &d, sizeof d);
}

inline bool decode_desc(const void* tensor_map_128_bytes, TensorMapDesc& out) {
  std::memcpy(&out, tensor_map_128_bytes, sizeof out);
  return out.magic == TENSOR_MAP_MAGIC && out.rank >= 1 && out.rank <= 5;
}

// Elements along dimension `dim`.
inline std::uint64_t desc_global_dim(const TensorMapDesc& d, unsigned dim) {
  return std::uint64_t{d.global_dim_minus1[dim]} + 1;
}

}  // namespace zlv::cudaemu
