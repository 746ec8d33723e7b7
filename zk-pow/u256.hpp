// The library's own 256-bit unsigned numbers, for targets and jackpot hashes: four 64-bit limbs,
// least significant first. Only what the difficulty test needs: shifts that drop what leaves the
// 256 bits, a checked product with a 64-bit factor, division, and the decimal form of its log
// record. The library depends on nothing of the main program's target code.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "zk-pow/blake3_merkle.hpp"

namespace zlv::zkpow {

struct U256 {
  std::array<std::uint64_t, 4> limb{};  // limb 0 least significant

  static U256 from_u64(std::uint64_t v) { return U256{{v, 0, 0, 0}}; }
  static U256 max() { return U256{{UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX}}; }
  // 32 bytes read as a little-endian number (byte 0 least significant), and back.
  static U256 from_le_bytes(const Bytes32& bytes);
  Bytes32 to_le_bytes() const;

  bool is_zero() const { return (limb[0] | limb[1] | limb[2] | limb[3]) == 0; }
  friend bool operator==(const U256&, const U256&) = default;
  friend std::strong_ordering operator<=>(const U256& a, const U256& b);
};

// Shifts; bits moved past either end are lost (so a left shift keeps the low 256 bits).
U256 u256_shl(const U256& x, unsigned bits);
U256 u256_shr(const U256& x, unsigned bits);
// x · f, or none when the product needs more than 256 bits.
std::optional<U256> u256_checked_mul(const U256& x, std::uint64_t f);
// ⌊a / b⌋ for a non-zero b.
U256 u256_div(const U256& a, const U256& b);
// Decimal digits, no sign or separators.
std::string u256_decimal(const U256& x);

}  // namespace zlv::zkpow
