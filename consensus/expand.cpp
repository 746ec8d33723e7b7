#include "consensus/expand.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "common/blake3/blake3.hpp"

namespace zlv::consensus {

namespace {

// The stream is read in pieces of this size: 64 output blocks per call keeps the XOF's wide
// paths busy while the piece stays in L1 for the mapping.
constexpr std::size_t PIECE = 4096;
// Pieces per parallel task (256 KiB of output).
constexpr std::size_t PIECES_PER_TASK = 64;

typedef std::uint8_t Lanes __attribute__((vector_size(32)));

// Stream byte -> int8 entry: (b & 0x3F) - 32, in two's complement.
void map_stream(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + sizeof(Lanes) <= n; i += sizeof(Lanes)) {
    Lanes v;
    std::memcpy(&v, in + i, sizeof v);
    v = (v & 0x3F) - 32;
    std::memcpy(out + i, &v, sizeof v);
  }
  for (; i < n; ++i) out[i] = static_cast<std::uint8_t>((in[i] & 0x3F) - 32);
}

// Fills out[0..n) with the mapped stream starting at byte `pos`.
void expand_range(const Seed& seed, std::uint64_t pos, std::uint8_t* out, std::size_t n) {
  alignas(64) std::uint8_t block[PIECE];
  while (n > 0) {
    const std::size_t len = std::min(n, PIECE);
    blake3::xof(&seed, {}, pos, std::span<std::uint8_t>(block, len));
    map_stream(block, out, len);
    pos += len;
    out += len;
    n -= len;
  }
}

}  // namespace

std::optional<std::uint64_t> padded_matrix_len(std::uint32_t rows, std::uint32_t cols) {
  constexpr std::uint64_t LIMIT = std::numeric_limits<std::int64_t>::max();
  const std::uint64_t size = std::uint64_t{rows} * cols;  // cannot wrap
  if (size > LIMIT) return std::nullopt;
  const std::uint64_t padded = (size + CHUNK_LEN - 1) / CHUNK_LEN * CHUNK_LEN;
  if (padded > LIMIT) return std::nullopt;
  return padded;
}

ConsensusResult<ExpandedMatrix> expand_matrix(const Seed& seed, std::uint32_t rows,
                                              std::uint32_t cols) {
  if (rows == 0) return std::unexpected(ConsensusError::invalid_param("n"));
  if (cols == 0) return std::unexpected(ConsensusError::invalid_param("k"));
  const auto padded = padded_matrix_len(rows, cols);
  if (!padded || *padded > std::numeric_limits<std::size_t>::max())
    return std::unexpected(ConsensusError::dimension_overflow());
  const std::size_t size = std::size_t{rows} * cols;

  ExpandedMatrix m;
  m.rows = rows;
  m.cols = cols;
  try {
    m.data.resize(static_cast<std::size_t>(*padded));  // left uninitialised
  } catch (const std::bad_alloc&) {
    return std::unexpected(ConsensusError::dimension_overflow());
  } catch (const std::length_error&) {
    return std::unexpected(ConsensusError::dimension_overflow());
  }
  std::uint8_t* out = m.data.data();
  std::memset(out + size, 0, *padded - size);

  const std::size_t pieces = (size + PIECE - 1) / PIECE;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pieces, PIECES_PER_TASK),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      const std::size_t begin = r.begin() * PIECE;
                      const std::size_t end = std::min(size, r.end() * PIECE);
                      expand_range(seed, begin, out + begin, end - begin);
                    });
  return m;
}

ConsensusResult<std::vector<std::vector<std::int32_t>>> expand_matrix_rows(
    const Seed& seed, std::uint32_t k, std::span<const std::uint32_t> rows) {
  if (k == 0) return std::unexpected(ConsensusError::invalid_param("k"));
  try {
    std::vector<std::uint8_t> bytes(k);
    std::vector<std::vector<std::int32_t>> out;
    out.reserve(rows.size());
    for (std::uint32_t r : rows) {
      // Seek straight to the row: the stream is random access by block counter.
      expand_range(seed, std::uint64_t{r} * k, bytes.data(), k);
      auto& row = out.emplace_back(k);
      for (std::uint32_t j = 0; j < k; ++j) row[j] = static_cast<std::int8_t>(bytes[j]);
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(ConsensusError::dimension_overflow());
  } catch (const std::length_error&) {
    return std::unexpected(ConsensusError::dimension_overflow());
  }
}

ConsensusResult<std::vector<std::uint64_t>> row_leaf_indices(std::span<const std::uint64_t> rows,
                                                             std::uint64_t row_count,
                                                             std::uint64_t bytes_per_row) {
  std::vector<std::uint64_t> leaves;
  for (std::uint64_t d : rows) {
    if (d >= row_count) return std::unexpected(ConsensusError::invalid_param("row index"));
    if (bytes_per_row == 0) return std::unexpected(ConsensusError::invalid_param("bytes per row"));
    // A row whose last byte is not addressable in 64 bits has no leaves to name; refuse it
    // instead of wrapping to unrelated leaves.
    std::uint64_t start = 0, last = 0;
    if (__builtin_mul_overflow(d, bytes_per_row, &start) ||
        __builtin_add_overflow(start, bytes_per_row - 1, &last))
      return std::unexpected(ConsensusError::dimension_overflow());
    for (std::uint64_t leaf = start / CHUNK_LEN; leaf <= last / CHUNK_LEN; ++leaf)
      leaves.push_back(leaf);
  }
  std::sort(leaves.begin(), leaves.end());
  leaves.erase(std::unique(leaves.begin(), leaves.end()), leaves.end());
  return leaves;
}

std::expected<std::vector<std::vector<std::int32_t>>, ProofCheckError> rows_from_leaves(
    const LeafMap& leaves, std::uint64_t total_len, std::uint32_t k,
    std::span<const std::uint32_t> rows) {
  std::vector<std::vector<std::int32_t>> out;
  out.reserve(rows.size());
  for (std::uint32_t r : rows) {
    const std::uint64_t start = std::uint64_t{r} * k, end = start + k;
    if (end > total_len) return std::unexpected(ProofCheckError::IndexOutOfRange);
    auto& row = out.emplace_back();
    row.reserve(k);
    for (std::uint64_t pos = start; pos < end;) {
      const auto leaf = leaves.find(pos / CHUNK_LEN);
      if (leaf == leaves.end()) return std::unexpected(ProofCheckError::LeafCoverage);
      const std::uint64_t in_leaf = pos % CHUNK_LEN;
      const std::uint64_t take = std::min<std::uint64_t>(CHUNK_LEN - in_leaf, end - pos);
      for (std::uint64_t i = 0; i < take; ++i)
        row.push_back(static_cast<std::int8_t>(leaf->second[in_leaf + i]));
      pos += take;
    }
  }
  return out;
}

}  // namespace zlv::consensus
