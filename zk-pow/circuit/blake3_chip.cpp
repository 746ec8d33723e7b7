#include "zk-pow/circuit/blake3_chip.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "zk-pow/api/proof_utils.hpp"

namespace zlv::zkpow {
namespace {

constexpr std::uint32_t FLAG_START = blake3::CHUNK_START;
constexpr std::uint32_t FLAG_END = blake3::CHUNK_END;
constexpr std::uint32_t FLAG_PARENT = blake3::PARENT;
constexpr std::uint32_t FLAG_ROOT = blake3::ROOT;
constexpr std::uint32_t FLAG_KEYED = blake3::KEYED_HASH;

// One committed tree as the writer sees it.
struct Tree {
  std::uint64_t total = 0;    // data length, whole chunks
  std::uint64_t row_len = 0;  // bytes per row
  std::uint64_t usable = 0;   // bytes of a row that come from its strip
  std::vector<std::uint32_t> rows;  // opened rows, ascending for every proof that can pass
  ProofSource source = ProofSource::A;
  bool routing = false;
};

// round_up(bytes, CHUNK_LEN) of a declared size; one that does not fit 64 bits is a fault (the
// leaf-count checks before keep every passing proof far below it).
std::uint64_t chunk_round_up(std::uint64_t bytes) {
  const std::uint64_t chunks = bytes / CHUNK_LEN + (bytes % CHUNK_LEN != 0);
  if (chunks > UINT64_MAX / CHUNK_LEN) panic("attempt to multiply with overflow");
  return chunks * CHUNK_LEN;
}

// The opened-row searches run over the list as stored (a partition-point search and a binary
// search), so a list that is not ascending yields the same program as it always has.
bool holds_data(const Tree& t, std::uint64_t a, std::uint64_t b) {
  const auto& rows = t.rows;
  if (rows.empty()) return false;
  auto usable_end_not_beyond = [&](std::size_t i) { return rows[i] * t.row_len + t.usable <= a; };
  std::size_t lo = 0, size = rows.size();
  while (size > 1) {
    const std::size_t half = size / 2;
    if (usable_end_not_beyond(lo + half)) lo += half;
    size -= half;
  }
  if (usable_end_not_beyond(lo)) ++lo;
  return lo < rows.size() && rows[lo] * t.row_len < b;
}

// Position of `row` in the opened-row list, or none.
std::optional<std::size_t> opened_position(const Tree& t, std::uint64_t row) {
  const auto& rows = t.rows;
  if (rows.empty()) return std::nullopt;
  std::size_t lo = 0, size = rows.size();
  while (size > 1) {
    const std::size_t half = size / 2;
    if (rows[lo + half] <= row) lo += half;
    size -= half;
  }
  if (rows[lo] == row) return lo;
  return std::nullopt;
}

class SubtreeWriter {
 public:
  SubtreeWriter(const Tree& tree, std::uint8_t matrix, BlakeProgram& out, std::uint64_t budget)
      : t_(tree), matrix_(matrix), out_(out), budget_(budget) {}

  // The chaining value of [a, b); empty when the chunk budget runs out.
  std::optional<CvRef> emit(std::uint64_t a, std::uint64_t b) {
    const bool root = a == 0 && b == t_.total;
    const bool data = holds_data(t_, a, b);
    const std::uint64_t len = b - a;
    if (data && len > CHUNK_LEN) {
      // BLAKE3's left subtree: the largest power of two of chunks below the range's count.
      const std::uint64_t half = len > (std::uint64_t{1} << 63) ? std::uint64_t{1} << 63
                                                                : std::bit_ceil(len) / 2;
      auto left = emit(a, a + half);
      if (!left) return std::nullopt;
      auto right = emit(a + half, b);
      if (!right) return std::nullopt;
      BlakeStep s;
      s.kind = KIND_PARENT;
      s.a = left->index;
      s.b = right->index;
      s.block_len = BLOCK_LEN;
      s.flags = FLAG_PARENT | FLAG_KEYED | (root ? FLAG_ROOT : 0);
      s.bits = BlakeStep::CV_FROM_KEY | (left->from_proof ? BlakeStep::LEFT_FROM_PROOF : 0) |
               (right->from_proof ? BlakeStep::RIGHT_FROM_PROOF : 0);
      out_.steps.push_back(s);
      return CvRef{false, out_.steps.size() - 1};
    }
    if (!data && len >= CHUNK_LEN) {
      out_.cvs.push_back({a, b, t_.source});
      return CvRef{true, out_.cvs.size() - 1};
    }
    if (len > 0 && ++chunks_ > budget_) return std::nullopt;
    write_chunk(a, b, root);
    if (out_.steps.empty()) panic("attempt to subtract with overflow");
    return CvRef{false, out_.steps.size() - 1};
  }

 private:
  void write_chunk(std::uint64_t a, std::uint64_t b, bool root) {
    const std::uint64_t chunk = a / CHUNK_LEN;
    for (std::uint64_t x = a; x < b; x += BLOCK_LEN) {
      BlakeStep s;
      const std::uint64_t row = x / t_.row_len;
      const std::uint64_t in_row = x % t_.row_len;
      std::optional<std::size_t> pos;
      if (in_row < t_.usable) pos = opened_position(t_, row);
      if (pos && t_.routing) {
        if (in_row != 0) panic("routing strip block not at a row start");
        s.kind = KIND_ROUTING_STRIP;
        s.a = *pos;
      } else if (pos) {
        s.kind = matrix_;
        s.a = *pos;
        s.b = in_row;
      } else {
        out_.blocks.push_back({x, t_.source});
        s.kind = KIND_PROOF_BLOCK;
        s.a = out_.blocks.size() - 1;
      }
      // Chunk indices stay below 2^48 for every tree that can be committed; the counter keeps
      // the low 48 bits as the circuit does.
      s.counter_lo = static_cast<std::uint32_t>(chunk);
      s.counter_hi = static_cast<std::uint16_t>(chunk >> 32);
      s.block_len = static_cast<std::uint32_t>(std::min<std::uint64_t>(BLOCK_LEN, b - x));
      const bool first = x == a;
      const bool last = x + BLOCK_LEN >= b;
      s.flags = FLAG_KEYED | (first ? FLAG_START : 0) | (last ? FLAG_END : 0) |
                (last && root ? FLAG_ROOT : 0);
      s.bits = first ? BlakeStep::CV_FROM_KEY : 0;
      out_.steps.push_back(s);
    }
  }

  const Tree& t_;
  std::uint8_t matrix_;
  BlakeProgram& out_;
  std::uint64_t budget_;
  std::uint64_t chunks_ = 0;
};

std::vector<std::uint32_t> narrow_rows(const std::vector<std::uint64_t>& rows) {
  std::vector<std::uint32_t> out;
  out.reserve(rows.size());
  for (std::uint64_t r : rows) {
    if (r > UINT32_MAX) panic("tile row exceeds u32");
    out.push_back(static_cast<std::uint32_t>(r));
  }
  return out;
}

}  // namespace

std::vector<std::uint32_t> routing_rows(std::uint32_t base, std::span<const std::uint32_t> positions) {
  std::vector<std::uint32_t> rows;
  rows.reserve(positions.size());
  for (std::uint32_t p : positions)
    rows.push_back(static_cast<std::uint32_t>((std::uint64_t{base} + p) / 16));
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

std::optional<BlakeProgram> build_blake_program(const PublicProofParams& params,
                                                const ChunkBudget& budget) {
  const MiningConfig& cfg = params.mining_config;
  if (cfg.noise_rank == 0) panic("attempt to calculate the remainder with a divisor of zero");
  if (params.has_moe() && !cfg.moe) panic("MoE params present");

  BlakeProgram prog;
  prog.usable_k = cfg.k - cfg.k % cfg.noise_rank;
  prog.tile_h = pattern_size(cfg.rows_pattern);
  prog.tile_w = pattern_size(cfg.cols_pattern);

  std::vector<Tree> trees;
  Tree a;
  a.total = chunk_round_up(std::uint64_t{params.m} * cfg.k);
  a.row_len = cfg.k;
  a.usable = prog.usable_k;
  a.rows = narrow_rows(tile_a_rows(params));
  a.source = ProofSource::A;
  trees.push_back(std::move(a));

  Tree b;
  const std::uint64_t b_rows = params.has_moe() ? std::uint64_t{params.n} * cfg.moe->e : params.n;
  if (b_rows != 0 && cfg.k > UINT64_MAX / b_rows) panic("attempt to multiply with overflow");
  b.total = chunk_round_up(b_rows * cfg.k);
  b.row_len = cfg.k;
  b.usable = prog.usable_k;
  b.rows = narrow_rows(tile_b_rows(params));
  b.source = ProofSource::B;
  trees.push_back(std::move(b));

  if (params.has_moe()) {
    // The routing table: top_k entries of 4 bytes per token, padded to whole 64-byte rows.
    const std::uint64_t entries = (std::uint64_t{cfg.moe->top_k} * params.m + 15) / 16 * 16;
    Tree r;
    r.total = (entries + 255) / 256 * CHUNK_LEN;
    r.row_len = BLOCK_LEN;
    r.usable = BLOCK_LEN;
    r.rows = routing_rows(routing_offset(params), tile_inner_indices(params));
    r.source = ProofSource::Routing;
    r.routing = true;
    prog.routing_rows = r.rows.size();
    trees.push_back(std::move(r));
  }

  // Faults that writing any tree would reach come before the budget can cut the writing short.
  for (const Tree& t : trees) {
    if (t.total >= CHUNK_LEN && !holds_data(t, 0, t.total))
      panic("internal error: entered unreachable code");
  }
  if (trees[0].total == 0) panic("attempt to subtract with overflow");

  static constexpr std::uint8_t MARK[3] = {BlakeStep::IS_HASH_A, BlakeStep::IS_HASH_B,
                                           BlakeStep::IS_HASH_ROUTING};
  for (std::size_t i = 0; i < trees.size(); ++i) {
    const Tree& t = trees[i];
    const auto src = static_cast<std::size_t>(t.source);
    SubtreeWriter writer(t, static_cast<std::uint8_t>(t.source == ProofSource::B ? KIND_STRIP_B
                                                                                 : KIND_STRIP_A),
                         prog, budget.chunks[src]);
    auto root = writer.emit(0, t.total);
    if (!root) return std::nullopt;
    if (root->from_proof) panic("internal error: entered unreachable code");
    prog.steps[root->index].bits |= MARK[i];
  }
  return prog;
}

Block64 gather_strip_block(const StripSet& a_strips, const StripSet& b_strips, const BlakeStep& step) {
  const StripSet& strips = step.kind == KIND_STRIP_A ? a_strips : b_strips;
  if (step.a >= strips.size()) panic("strip index out of range");
  const auto strip = strips[step.a];
  if (step.b > strip.size() || strip.size() - step.b < BLOCK_LEN) panic("strip offset out of range");
  Block64 block;
  std::memcpy(block.data(), strip.data() + step.b, BLOCK_LEN);
  return block;
}

Result<ProgramRoots> evaluate_blake_program(std::span<const BlakeStep> steps, std::uint32_t tile_h,
                                            std::uint32_t tile_w, const blake3::Cv& key_words,
                                            const ProgramSources& src,
                                            const std::optional<Bytes32>& expected_routing) {
  if (src.a_strips.size() != tile_h)
    return fail("ensure_eq failed: left = " + std::to_string(src.a_strips.size()) +
                ", right = " + std::to_string(tile_h));
  if (src.b_strips.size() != tile_w)
    return fail("ensure_eq failed: left = " + std::to_string(src.b_strips.size()) +
                ", right = " + std::to_string(tile_w));

  std::vector<blake3::Cv> outputs;
  outputs.reserve(steps.size());
  auto cv_of = [&](const CvRef& ref) -> blake3::Cv {
    if (ref.from_proof) {
      if (ref.index >= src.cvs.size()) panic("chaining value request out of range");
      return words_of(src.cvs[ref.index]);
    }
    if (ref.index >= outputs.size()) panic("parent refers past the outputs so far");
    return outputs[ref.index];
  };

  for (const BlakeStep& s : steps) {
    Block64 msg;
    switch (s.kind) {
      case KIND_STRIP_A:
      case KIND_STRIP_B:
        msg = gather_strip_block(src.a_strips, src.b_strips, s);
        break;
      case KIND_ROUTING_STRIP:
        if (s.a >= src.routing_strips.size()) panic("routing strip index out of range");
        msg = src.routing_strips[s.a];
        break;
      case KIND_PROOF_BLOCK:
        if (s.a >= src.blocks.size()) panic("block index out of range");
        msg = src.blocks[s.a];
        break;
      case KIND_PARENT: {
        const Bytes32 l = bytes_of(cv_of(s.left()));
        const Bytes32 r = bytes_of(cv_of(s.right()));
        std::memcpy(msg.data(), l.data(), 32);
        std::memcpy(msg.data() + 32, r.data(), 32);
        break;
      }
      default:
        panic("unknown step kind");
    }
    blake3::Cv cv;
    if (s.has(BlakeStep::CV_FROM_KEY)) {
      cv = key_words;
    } else {
      if (outputs.empty()) panic("step needs a previous output");
      cv = outputs.back();
    }
    const auto state = blake3::compress(cv, msg.data(), static_cast<std::uint8_t>(s.block_len),
                                        s.counter(), static_cast<std::uint8_t>(s.flags));
    blake3::Cv out;
    std::copy_n(state.begin(), 8, out.begin());
    outputs.push_back(out);
  }

  std::optional<Bytes32> hash_a, hash_b, hash_routing;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].has(BlakeStep::IS_HASH_A)) hash_a = bytes_of(outputs[i]);
    if (steps[i].has(BlakeStep::IS_HASH_B)) hash_b = bytes_of(outputs[i]);
    if (steps[i].has(BlakeStep::IS_HASH_ROUTING)) hash_routing = bytes_of(outputs[i]);
  }
  if (!hash_a || !hash_b) return fail("Condition failed: `hash_a.is_some() && hash_b.is_some()`");
  if (expected_routing) {
    if (!hash_routing)
      return fail("Blake program has no is_hash_routing output but hash_routing was expected");
    if (*hash_routing != *expected_routing)
      return fail(ensure_eq_text("hash_routing mismatch between Blake evaluation and public commitment",
                                 byte_list(*hash_routing), byte_list(*expected_routing)));
  }
  return ProgramRoots{*hash_a, *hash_b};
}

}  // namespace zlv::zkpow
