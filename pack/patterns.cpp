#include "pack/patterns.hpp"

namespace zlv::pack {

std::optional<PatternDims> unpack_pattern(const std::uint8_t packed[6]) {
  PatternDims dims;
  std::uint64_t span = 1;
  for (int l = 0; l < 3; ++l) {
    const std::uint64_t stride = span * (std::uint64_t{packed[2 * l]} + 1);
    const std::uint64_t factor = std::uint64_t{packed[2 * l + 1]} + 1;
    if (stride > 0xFFFFFFFFull) return std::nullopt;
    span = stride * factor;
    if (span > 0xFFFFFFFFull) return std::nullopt;
    dims[l] = {static_cast<std::uint32_t>(stride), static_cast<std::uint32_t>(factor)};
  }
  return dims;
}

std::uint64_t pattern_size(const PatternDims& dims) {
  return std::uint64_t{dims[0].factor} * dims[1].factor * dims[2].factor;
}

std::vector<std::uint32_t> expand_pattern_offsets(const PatternDims& dims) {
  std::vector<std::uint32_t> offsets{0};
  for (const PatternDim& d : dims) {
    std::vector<std::uint32_t> next;
    next.reserve(offsets.size() * d.factor);
    for (std::uint32_t j = 0; j < d.factor; ++j)
      for (std::uint32_t o : offsets)
        next.push_back(static_cast<std::uint32_t>(std::uint64_t{j} * d.stride + o));
    offsets = std::move(next);
  }
  return offsets;
}

std::vector<std::uint32_t> list_tile_origins(const PatternDims& dims, std::uint32_t count) {
  // Each level's period divides the next level's stride, so the residue at level l is simply
  // i mod P_l; an index that fails at level l fails for the rest of that period, which the walk
  // skips in one step. Origins ascend and every tile has the same extent, so the first origin
  // whose tile leaves the range ends the list.
  std::uint64_t extent = 0;
  std::uint64_t period[3];
  for (int l = 0; l < 3; ++l) {
    extent += std::uint64_t{dims[l].factor - 1} * dims[l].stride;
    period[l] = std::uint64_t{dims[l].stride} * dims[l].factor;
  }
  std::vector<std::uint32_t> origins;
  std::uint64_t i = 0;
  while (i < count) {
    bool origin = true;
    for (int l = 2; l >= 0; --l) {
      const std::uint64_t r = i % period[l];
      if (r >= dims[l].stride) {
        i = i - r + period[l];
        origin = false;
        break;
      }
    }
    if (!origin) continue;
    if (i + extent >= count) break;
    origins.push_back(static_cast<std::uint32_t>(i));
    ++i;
  }
  return origins;
}

}  // namespace zlv::pack
