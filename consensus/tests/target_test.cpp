#include "consensus/target.hpp"

#include <gtest/gtest.h>

#include "consensus/error.hpp"

namespace zlv::consensus {
namespace {

U256 pow2(unsigned bit) {
  U256 x;
  x.bytes[bit / 8] = static_cast<std::uint8_t>(1u << (bit % 8));
  return x;
}

U256 times_u64(U256 x, std::uint64_t f) {  // independent check of the scaling product
  unsigned __int128 carry = 0;
  for (auto& b : x.bytes) {
    carry += static_cast<unsigned __int128>(b) * f;
    b = static_cast<std::uint8_t>(carry);
    carry >>= 8;
  }
  return x;
}

TEST(ConsensusError, DisplayAndDebugForms) {
  struct Case {
    ConsensusError e;
    const char* display;
    const char* debug;
  } cases[] = {
      {ConsensusError::invalid_param("k"), "invalid parameter: k", "InvalidParam(\"k\")"},
      {ConsensusError::non_canonical(), "non-canonical encoding", "NonCanonical"},
      {ConsensusError::bad_pattern("shape"), "invalid pattern: shape", "BadPattern(\"shape\")"},
      {ConsensusError::dimension_overflow(), "dimension overflow", "DimensionOverflow"},
      {ConsensusError::bad_proof("x"), "invalid proof: x", "BadProof(\"x\")"},
      {ConsensusError::bad_target("t"), "invalid target: t", "BadTarget(\"t\")"},
      {ConsensusError::unsupported("cert version"), "unsupported: cert version",
       "Unsupported(\"cert version\")"},
      {ConsensusError::io(), "I/O error", "Io"},
      {ConsensusError::internal("missing tree layer"), "internal error: missing tree layer",
       "Internal(\"missing tree layer\")"},
  };
  // Texts in the debug form are quoted with their escapes, as every debug form quotes them.
  EXPECT_EQ(consensus_error_debug(ConsensusError::bad_proof("a \"b\"\\\n")),
            R"(BadProof("a \"b\"\\\n"))");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(static_cast<std::size_t>(c.e.kind), i);
    EXPECT_EQ(to_string(c.e), c.display);
    EXPECT_EQ(consensus_error_debug(c.e), c.debug);
  }
  EXPECT_EQ(ConsensusError::bad_pattern("shape"), ConsensusError::bad_pattern("shape"));
  EXPECT_NE(ConsensusError::bad_pattern("shape"), ConsensusError::bad_pattern("factor"));
}

TEST(U256, DisplayForms) {
  const U256 one = u256_from_u64(1);
  EXPECT_EQ(to_string(one), std::string(63, '0') + "1");
  EXPECT_EQ(u256_debug(one), "U256(0x" + std::string(63, '0') + "1)");
  U256 x;
  x.bytes[31] = 0xAB;
  x.bytes[0] = 0x05;
  EXPECT_EQ(to_string(x), "ab" + std::string(60, '0') + "05");
}

TEST(U256, CompareFromTheTopByte) {
  U256 a, b;
  a.bytes[0] = 1;
  b.bytes[0] = 2;
  EXPECT_EQ(u256_cmp(a, b), std::strong_ordering::less);
  a.bytes[31] = 1;  // byte 31 alone outweighs everything below it
  b.bytes[30] = 0xFF;
  EXPECT_EQ(u256_cmp(a, b), std::strong_ordering::greater);
  EXPECT_EQ(u256_cmp(a, a), std::strong_ordering::equal);
  EXPECT_TRUE(u256_is_zero(U256{}));
  EXPECT_FALSE(u256_is_zero(pow2(255)));
}

TEST(U256, BitLengthAndShifts) {
  EXPECT_EQ(u256_bit_len(U256{}), 0u);
  EXPECT_EQ(u256_bit_len(u256_from_u64(1)), 1u);
  EXPECT_EQ(u256_bit_len(u256_from_u64(0x1FF)), 9u);
  EXPECT_EQ(u256_bit_len(pow2(255)), 256u);

  EXPECT_EQ(u256_shl(u256_from_u64(1), 255), pow2(255));
  EXPECT_EQ(u256_shl(u256_from_u64(2), 255), std::nullopt);
  EXPECT_EQ(u256_shl(U256{}, 300), U256{});
  EXPECT_EQ(u256_shl(u256_from_u64(1), 256), std::nullopt);
  EXPECT_EQ(u256_shl(u256_from_u64(5), 0), u256_from_u64(5));
  // Bits carried across a byte boundary: 0x81 << 12 = 0x81000.
  EXPECT_EQ(u256_shl(u256_from_u64(0x81), 12), u256_from_u64(0x81000));

  U256 all;
  all.bytes.fill(0xFF);
  EXPECT_EQ(u256_shr(all, 256), U256{});
  EXPECT_EQ(u256_shr(all, 252), u256_from_u64(0xF));
  EXPECT_EQ(u256_shr(u256_from_u64(0x81000), 12), u256_from_u64(0x81));
  EXPECT_EQ(u256_shr(pow2(255), 100), pow2(155));
}

TEST(CompactTarget, Decodes) {
  U256 ffff_240 = U256{};
  ffff_240.bytes[31] = 0xFF;
  ffff_240.bytes[30] = 0xFF;
  struct Case {
    CompactTarget bits;
    U256 value;
  } cases[] = {
      {0x03000001, u256_from_u64(1)},
      {0x01010000, u256_from_u64(1)},
      {0x02008000, u256_from_u64(0x80)},
      {0x22000001, pow2(248)},
      {0x2100FFFF, ffff_240},
      {0x04123456, u256_from_u64(0x12345600)},
  };
  for (const auto& c : cases) {
    auto v = u256_from_compact(c.bits);
    ASSERT_TRUE(v.has_value()) << std::hex << c.bits;
    EXPECT_EQ(*v, c.value) << std::hex << c.bits;
  }
  EXPECT_EQ(u256_bit_len(*u256_from_compact(0x2100FFFF)), 256u);
}

TEST(CompactTarget, ErrorsInCheckOrder) {
  struct Case {
    CompactTarget bits;
    CompactError error;
  } cases[] = {
      {0x00FFFFFF, CompactError::ZeroExponent},  // also negative: exponent is checked first
      {0x00000000, CompactError::ZeroExponent},
      {0x04000000, CompactError::ZeroMantissa},
      {0x04800000, CompactError::Negative},  // mantissa non-zero only through the sign bit
      {0x04800001, CompactError::Negative},
      {0xFF800001, CompactError::Negative},  // sign before overflow
      {0x22010000, CompactError::Overflow},  // 265 bits
      {0x2101FFFF, CompactError::Overflow},  // 257 bits
      {0x01003456, CompactError::ZeroValue},
      {0x01800000, CompactError::Negative},  // sign before zero value
  };
  for (const auto& c : cases) {
    auto v = u256_from_compact(c.bits);
    ASSERT_FALSE(v.has_value()) << std::hex << c.bits;
    EXPECT_EQ(v.error(), c.error) << std::hex << c.bits << " " << compact_error_name(v.error());
  }
}

TEST(CompactTarget, Encodes) {
  U256 all;
  all.bytes.fill(0xFF);
  struct Case {
    U256 value;
    CompactTarget bits;
  } cases[] = {
      {u256_from_u64(1), 0x01010000},          {u256_from_u64(0x80), 0x02008000},
      {u256_from_u64(0xFF), 0x0200FF00},       {u256_from_u64(0x800000), 0x04008000},
      {u256_from_u64(0x12345678), 0x04123456}, {all, 0x2100FFFF},
  };
  for (const auto& c : cases) EXPECT_EQ(compact_from_u256(c.value), c.bits) << to_string(c.value);
}

TEST(CompactTarget, RoundTripKeepsTheTopBits) {
  // Decoding gives x with the bits below its top 3 bytes cleared (top 2 bytes when the top byte's
  // high bit is set, which would be the sign).
  for (unsigned bit = 0; bit < 256; bit += 5) {
    U256 x = pow2(bit);
    for (unsigned i = 0; i <= bit / 8; ++i) x.bytes[i] |= static_cast<std::uint8_t>(0x5A + 37 * i);
    const std::uint32_t len_bytes = (u256_bit_len(x) + 7) / 8;
    const bool high = (x.bytes[len_bytes - 1] & 0x80) != 0;
    const int cut = 8 * static_cast<int>(len_bytes) - (high ? 16 : 24);
    U256 expected = x;
    if (cut > 0) expected = *u256_shl(u256_shr(x, cut), cut);
    const auto back = u256_from_compact(compact_from_u256(x));
    ASSERT_TRUE(back.has_value()) << bit;
    EXPECT_EQ(*back, expected) << bit;
    EXPECT_EQ(compact_from_u256(x) & 0x00800000, 0u);
  }
}

TEST(ScaleTarget, Cases) {
  const U256 t = u256_from_u64(0x1234567);
  struct Case {
    bool scaled, fixed;
    std::uint32_t h, w, k, rank;
    std::uint64_t factor;  // 0: expect `error`
    ScaleError error;
  } cases[] = {
      {false, false, 2, 64, 2048, 0, 1, {}},  // unscaled: target back whatever the rest is
      {true, false, 2, 64, 2048, 0, 0, ScaleError::ZeroRank},
      {true, true, 2, 64, 2048, 64, 0, ScaleError::RankBelow128},
      {true, false, 2, 64, 100, 128, 0, ScaleError::ZeroFactor},
      {true, true, 2, 64, 100, 128, 0, ScaleError::ZeroFactor},
      {true, false, 0, 64, 2048, 128, 0, ScaleError::ZeroFactor},
      {true, false, 2, 64, 4096, 256, 524288, {}},
      {true, true, 2, 64, 4096, 256, 262144, {}},
      {true, false, 2, 64, 2048, 128, 262144, {}},
      {true, true, 2, 64, 2048, 128, 262144, {}},
      {true, false, 2, 64, 2100, 128, 2 * 64 * 2048, {}},  // k rounded down to the rank
      {true, false, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 1, 0, ScaleError::Overflow},
      // Fixed chunk weight: P * (k / rank) below 2^57, then times 128.
      {true, true, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 128, 0, ScaleError::Overflow},
  };
  for (const auto& c : cases) {
    auto r = scale_target(t, c.scaled, c.fixed, c.h, c.w, c.k, c.rank);
    if (c.factor == 0) {
      ASSERT_FALSE(r.has_value()) << c.h << "x" << c.w << " k" << c.k << " r" << c.rank;
      EXPECT_EQ(r.error(), c.error) << scale_error_name(r.error());
    } else {
      ASSERT_TRUE(r.has_value()) << c.h << "x" << c.w << " k" << c.k << " r" << c.rank;
      EXPECT_EQ(*r, times_u64(t, c.factor));
    }
  }
}

TEST(ScaleTarget, FixedChunkWeightBoundAndProductOverflow) {
  // The 2^57 bound on P * (k / rank) keeps the multiplication by 128 inside 64 bits.
  const U256 one = u256_from_u64(1);
  auto r = scale_target(one, true, true, 1u << 20, 1u << 20, 1u << 23, 128);  // 2^40 * 2^16 = 2^56
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, pow2(63));
  r = scale_target(one, true, true, 1u << 20, 1u << 20, 1u << 24, 128);  // 2^57: refused
  EXPECT_EQ(r.error(), ScaleError::Overflow);

  U256 below;  // 2^248 - 1 times 256 just fits; 2^248 times 256 does not
  below.bytes.fill(0xFF);
  below.bytes[31] = 0;
  EXPECT_TRUE(scale_target(below, true, false, 1, 1, 256, 128).has_value());
  EXPECT_EQ(scale_target(pow2(248), true, false, 1, 1, 256, 128).error(), ScaleError::Overflow);
}

TEST(U256, MultiplyAndDivideBy64Bits) {
  U256 max;
  max.bytes.fill(0xFF);
  const std::uint64_t all = ~std::uint64_t{0};
  // Products: exact, or empty when a bit would leave the 256.
  EXPECT_EQ(u256_mul_u64(max, 1), max);
  EXPECT_EQ(u256_mul_u64(max, 0), U256{});
  EXPECT_EQ(u256_mul_u64(pow2(192), all), times_u64(pow2(192), all));  // 2^256 - 2^192
  EXPECT_FALSE(u256_mul_u64(pow2(255), 2));
  EXPECT_FALSE(u256_mul_u64(pow2(193), std::uint64_t{1} << 63));  // 2^256
  EXPECT_FALSE(u256_mul_u64(max, all));
  // Quotients rounded down.
  U256 third;  // (2^256 - 1) / 3 = 0x5555...55
  third.bytes.fill(0x55);
  EXPECT_EQ(u256_div_u64(max, 3), third);
  EXPECT_EQ(u256_div_u64(max, 1), max);
  EXPECT_EQ(u256_div_u64(u256_from_u64(5), 7), U256{});
  EXPECT_EQ(u256_div_u64(pow2(255), std::uint64_t{1} << 63), pow2(192));
  EXPECT_EQ(u256_div_u64(times_u64(pow2(192), all), all), pow2(192));
  // q * d <= x < (q + 1) * d, with a remainder that needs the whole 64 bits.
  U256 x = max;
  x.bytes[0] = 0x12;
  const std::uint64_t d = all - 2;
  const U256 q = u256_div_u64(x, d);
  const U256 low = times_u64(q, d);
  EXPECT_NE(u256_cmp(low, x), std::strong_ordering::greater);
  U256 next = q;
  for (auto& b : next.bytes) {
    if (++b != 0) break;
  }
  EXPECT_FALSE(u256_mul_u64(next, d).has_value() &&
               u256_cmp(*u256_mul_u64(next, d), x) != std::strong_ordering::greater);
}

}  // namespace
}  // namespace zlv::consensus
