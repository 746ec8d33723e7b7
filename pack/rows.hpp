// Material around a found tile without the host recomputing the job: noisy rows of A rebuilt
// on the CPU, openings of plain rows of A with a Merkle multiproof of their chunks, and the
// device memory budget.
//
// Byte formats, little-endian:
//   "ZLVX" row opening: magic, u32 1, u32 m, u32 k, u32 c, u32 0, c u32 row indices, c x k
//     plain row bytes, u64 L, then an L-byte "ZLVP" multiproof.
//   "ZLVP" multiproof over the 1024-byte chunks of a zero-padded buffer: magic, u32 1, u32
//     chunks, u32 Q, u32 S, u32 0, 32-byte root, Q u32 chunk indices, Q x 1024 chunk bytes,
//     S x 32 sibling chaining values (level by level from the chunks up, ascending within a
//     level: the partner of each opened node that is neither opened nor past the level's end).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace zlv::pack {

inline constexpr std::uint32_t ROW_OPENING_MAGIC = 0x58564C5A;  // "ZLVX"
inline constexpr std::uint32_t MULTIPROOF_MAGIC = 0x50564C5A;   // "ZLVP"

// The noisy rows `rows` of A (m x k, row-major) into out (rows.size() x k bytes): each entry
// plus U[p0(j)] - U[p1(j)] of its row's noise factor, clamped to int8.
void noisy_rows_cpu(const std::int8_t* a, std::uint32_t k, const std::array<std::uint8_t, 32>& seed,
                    const std::array<std::uint8_t, 32>& label, std::uint32_t noise_rank,
                    const std::vector<std::uint32_t>& rows, std::int8_t* out);

// The "ZLVP" multiproof of the chunks that hold `rows` of a buffer of m rows of k bytes (len =
// m x k), its tree keyed with `key` (keyed) or plain, hashed on the device. *size gets the
// proof's length; out may be null (ZLV_E_BUFFER, size only) or too small (the same).
// ZLV_OK, ZLV_E_INVALID, ZLV_E_NO_MEMORY, ZLV_E_CUDA, ZLV_E_BUFFER.
std::int32_t build_row_multiproof(std::int32_t device, bool keyed, const std::uint8_t key[32],
                                  const std::uint8_t* buffer, std::uint64_t len, std::uint32_t m,
                                  std::uint32_t k, const std::uint32_t* rows,
                                  std::uint32_t row_count, std::uint8_t* out, std::uint64_t cap,
                                  std::uint64_t* size);

}  // namespace zlv::pack
