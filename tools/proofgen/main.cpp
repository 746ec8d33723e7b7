// zlv-proofgen: mines a small fixture job on the CPU and writes its header, job fields and plain
// proof to files, for the verifier library's tests, the test pool and the benchmarks.
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "tools/proofgen/proofgen.hpp"

namespace {

constexpr const char* USAGE =
    "usage: zlv-proofgen [--shape NAME] [--cert-version N] [--target HEX] [--m ROWS] [--n ROWS]\n"
    "                    [--variant N] [--rotations N] [--out DIR] | --list\n"
    "Mines the first tile whose jackpot hash meets TARGET (64 hex digits, most significant\n"
    "first; default: any tile) and writes header-pool.bin, header-number.bin, proof.bin and\n"
    "job.json into DIR (default: the current folder).\n";

template <class T>
bool parse_number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

int fail(const std::string& message) {
  std::fprintf(stderr, "zlv-proofgen: %s\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zlv;
  proofgen::FixtureRequest request;
  std::string out_dir = ".";
  std::optional<std::uint32_t> m, n;  // applied after --shape, whatever the order
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--list") {
      for (const auto& s : proofgen::fixture_shapes()) {
        std::printf("%s: k %u, rank %u, m %u, n %u, tile %zu x %zu\n", s.name.c_str(), s.k,
                    unsigned{s.noise_rank}, s.m, s.n, s.row_offsets.size(), s.col_offsets.size());
      }
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    }
    if (i + 1 >= argc) return fail(fmt::format("{} needs a value\n{}", arg, USAGE));
    const std::string_view value = argv[++i];
    if (arg == "--shape") {
      const auto* shape = proofgen::find_fixture_shape(value);
      if (shape == nullptr) return fail(fmt::format("unknown shape \"{}\" (see --list)", value));
      request.shape = *shape;
    } else if (arg == "--cert-version") {
      if (!parse_number(value, request.cert_version)) return fail("bad --cert-version");
    } else if (arg == "--target") {
      auto t = proofgen::parse_u256_hex(value);
      if (!t) return fail("--target: " + t.error());
      request.target = *t;
    } else if (arg == "--m") {
      if (!parse_number(value, m.emplace())) return fail("bad --m");
    } else if (arg == "--n") {
      if (!parse_number(value, n.emplace())) return fail("bad --n");
    } else if (arg == "--variant") {
      if (!parse_number(value, request.header_variant)) return fail("bad --variant");
    } else if (arg == "--rotations") {
      if (!parse_number(value, request.max_a_rotations)) return fail("bad --rotations");
    } else if (arg == "--out") {
      out_dir = value;
    } else {
      return fail(fmt::format("unknown option {}\n{}", arg, USAGE));
    }
  }

  if (m) request.shape.m = *m;
  if (n) request.shape.n = *n;
  auto fixture = proofgen::mine_fixture(request);
  if (!fixture) return fail(fixture.error());
  auto written = proofgen::write_fixture_files(*fixture, out_dir);
  if (!written) return fail(written.error());
  std::string hash;
  for (std::uint8_t b : fixture->tile.jackpot_hash) hash += fmt::format("{:02x}", b);
  std::printf("%s: tile (%u, %u) with A seed %llu, jackpot hash %s, proof %zu bytes -> %s\n",
              fixture->shape_name.c_str(), fixture->tile_row, fixture->tile_col,
              static_cast<unsigned long long>(fixture->a_index), hash.c_str(),
              fixture->proof_bytes.size(), out_dir.c_str());
  return 0;
}
