// Prints the throughput of whole-matrix seed expansion (65536 x 2048 int8, one share's A or
// B^T) on all cores and on one, beside b3sum producing the same keyed output stream.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <tbb/global_control.h>

#include "consensus/expand.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double best_expand(const zlv::consensus::Seed& seed, std::uint32_t rows, std::uint32_t cols,
                   int runs) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    auto m = zlv::consensus::expand_matrix(seed, rows, cols);
    const double s = seconds_since(t0);
    if (!m) {
      std::fprintf(stderr, "expansion failed\n");
      std::exit(1);
    }
    if (s < best) best = s;
  }
  return best;
}

// b3sum writing the keyed stream of the empty input; its start-up is included.
double best_b3sum(std::size_t len, const char* threads, int runs) {
  const std::string key = "/tmp/zlv-bench-expand-key";
  if (FILE* f = std::fopen(key.c_str(), "wb")) {
    std::fwrite("whats the Elvish word for friend", 1, 32, f);
    std::fclose(f);
  }
  std::string cmd = "b3sum --keyed --raw --length " + std::to_string(len);
  if (threads != nullptr) cmd += std::string(" --num-threads ") + threads;
  cmd += " /dev/null < " + key + " > /dev/null";
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) return 0;
    const double s = seconds_since(t0);
    if (s < best) best = s;
  }
  return best;
}

}  // namespace

int main() {
  zlv::consensus::Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 13 + 1);
  const std::uint32_t rows = 65536, cols = 2048;
  const double mib = double(rows) * cols / (1 << 20);

  const double all = best_expand(seed, rows, cols, 5);
  double one;
  {
    tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
    one = best_expand(seed, rows, cols, 3);
  }
  std::printf("expand_matrix %ux%u (%.0f MiB): all cores %.1f ms (%.0f MiB/s), one core %.1f ms "
              "(%.0f MiB/s)\n",
              rows, cols, mib, all * 1e3, mib / all, one * 1e3, mib / one);

  // b3sum generates the stream without mapping it; it is single-threaded for XOF output.
  const double b3 = best_b3sum(std::size_t{rows} * cols, nullptr, 3);
  if (b3 > 0)
    std::printf("b3sum --keyed --length (same stream): %.1f ms (%.0f MiB/s); ours/b3sum speed: "
                "all cores %.2f, one core %.2f\n",
                b3 * 1e3, mib / b3, b3 / all, b3 / one);
  else
    std::printf("b3sum not available\n");
  return 0;
}
