#include "pack/batch_rules.hpp"

#include <algorithm>

namespace zlv::pack {
namespace {

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

std::uint64_t batch_device_bytes(const zlv_job_params& j) {
  const std::uint64_t k = j.k, m = j.m, n = j.n, th = j.tile_h, tw = j.tile_w;
  const std::uint64_t e = ceil_div(k * m, 1024), f = ceil_div(k * n, 1024);
  return k * (3 * n + m + 2 * th + 8) + 4 * (th * tw + 8 * (e + std::max(e, f) + f)) +
         std::uint64_t{j.noise_rank} * (th + n) + 1292;
}

void mark_tile_runs(zlv_tile_item* items, std::size_t count, std::uint32_t tile_h) {
  if (tile_h != 2) return;
  std::size_t i = 0;
  while (i < count) {
    zlv_tile_item& leader = items[i];
    leader.seed_index &= ~ZLV_TILE_ITEM_FOLLOWER;
    std::size_t end = i + 1;
    while (end < count && end - i < 8 && items[end].b_row_origin == leader.b_row_origin &&
           (items[end].seed_index & ~ZLV_TILE_ITEM_FOLLOWER) == leader.seed_index) {
      items[end].seed_index |= ZLV_TILE_ITEM_FOLLOWER;
      ++end;
    }
    i = end;
  }
}

void mark_tile_runs(std::vector<zlv_tile_item>& items, std::uint32_t tile_h) {
  mark_tile_runs(items.data(), items.size(), tile_h);
}

NonceMatrices generate_matrices_from_nonce(std::uint32_t nonce, const zlv_job_params& job) {
  const std::uint64_t z = mix(std::uint64_t{job.epoch} + 7);
  std::uint64_t s = mix(((std::uint64_t{nonce} + 1) * 0x9E3779B97F4A7C15ull) ^ z);
  if (s == 0) s = 0x0123456789ABCDEFull;
  auto fill = [&s](std::vector<std::int8_t>& out) {
    for (std::int8_t& byte : out) {
      s ^= s >> 12;
      s ^= s << 25;
      s ^= s >> 27;
      const std::uint64_t v = (s * 0x2545F4914F6CDD1Dull) >> 32;
      byte = static_cast<std::int8_t>(static_cast<int>(v % 129) - 64);
    }
  };
  NonceMatrices out;
  out.a.resize(std::size_t{job.m} * job.k);
  out.b.resize(std::size_t{job.n} * job.k);
  fill(out.a);
  fill(out.b);
  return out;
}

}  // namespace zlv::pack
