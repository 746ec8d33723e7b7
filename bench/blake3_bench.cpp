// Prints our BLAKE3 throughput on a 1 MiB and a 128 MiB input, on one thread and on all threads,
// beside b3sum's on the same bytes written to a file in /tmp (b3sum timed as a whole process,
// start-up included), and the ratio ours / b3sum.
// Usage: blake3_bench [--path portable|avx2|avx512] [b3sum path]
#include <fcntl.h>
#include <fmt/core.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/blake3/blake3.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string hex(const zlv::blake3::Hash& h) {
  std::string s;
  for (auto b : h) s += fmt::format("{:02x}", b);
  return s;
}

// Best of several runs of our hash within about `budget` seconds.
double time_ours(const std::vector<std::uint8_t>& data, double budget) {
  zlv::blake3::hash(data);  // warm the pages and the thread pool
  double best = 1e9, total = 0;
  for (int i = 0; i < 3 || (total < budget && i < 2000); ++i) {
    const auto t0 = Clock::now();
    const auto h = zlv::blake3::hash(data);
    const double t = seconds_since(t0);
    asm volatile("" : : "r"(h.data()) : "memory");
    best = std::min(best, t);
    total += t;
  }
  return best;
}

// Runs b3sum once with its output to /dev/null; returns the wall time, or nothing on failure.
std::optional<double> run_b3sum(const std::string& b3sum, const std::string& file,
                                bool one_thread) {
  std::vector<std::string> args = {b3sum};
  if (one_thread) args.insert(args.end(), {"--num-threads", "1"});
  args.push_back(file);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  pid_t pid;
  const int rc = posix_spawnp(&pid, b3sum.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::nullopt;
  int status = 0;
  waitpid(pid, &status, 0);
  const double t = seconds_since(t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return t;
}

std::optional<double> time_b3sum(const std::string& b3sum, const std::string& file, bool one_thread,
                                 double budget) {
  double best = 1e9, total = 0;
  for (int i = 0; i < 3 || (total < budget && i < 200); ++i) {
    const auto t = run_b3sum(b3sum, file, one_thread);
    if (!t) return std::nullopt;
    best = std::min(best, *t);
    total += *t;
  }
  return best;
}

std::string b3sum_digest(const std::string& b3sum, const std::string& file) {
  const std::string cmd = fmt::format("'{}' --no-names '{}'", b3sum, file);
  std::FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  char buf[128] = {};
  const bool ok = std::fgets(buf, sizeof buf, p) != nullptr;
  pclose(p);
  std::string s = ok ? buf : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string b3sum = "b3sum";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--path" && i + 1 < argc) {
      if (!zlv::blake3::limit_path(argv[++i])) {
        fmt::print(stderr, "unknown path '{}'\n", argv[i]);
        return 2;
      }
    } else {
      b3sum = arg;
    }
  }
  const int threads = tbb::info::default_concurrency();
  fmt::print("BLAKE3 path: {}, threads: {}\n", zlv::blake3::active_path(), threads);
  fmt::print("{:>8} {:>8} {:>12} {:>12} {:>7}\n", "input", "threads", "ours GiB/s", "b3sum GiB/s",
             "ratio");
  bool all_ok = true;
  for (std::size_t mib : {1, 128}) {
    const std::size_t size = mib << 20;
    std::vector<std::uint8_t> data(size);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& b : data) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b = static_cast<std::uint8_t>(x);
    }
    const std::string file = fmt::format("/tmp/zlv-blake3-bench-{}m.bin", mib);
    {
      std::FILE* f = std::fopen(file.c_str(), "wb");
      if (f == nullptr || std::fwrite(data.data(), 1, size, f) != size || std::fclose(f) != 0) {
        fmt::print(stderr, "cannot write {}\n", file);
        return 1;
      }
    }
    const std::string ours_hex = hex(zlv::blake3::hash(data));
    const std::string theirs_hex = b3sum_digest(b3sum, file);
    if (ours_hex != theirs_hex) {
      fmt::print(stderr, "digest mismatch on {} MiB: ours {} b3sum '{}'\n", mib, ours_hex,
                 theirs_hex);
      all_ok = false;
    }
    for (bool one : {true, false}) {
      // Alternate between the two a few times and keep the best of each, so that a busy spell
      // on the machine does not land on one side only.
      double ours = 1e9;
      std::optional<double> theirs = 1e9;
      for (int round = 0; round < 3; ++round) {
        {
          std::optional<tbb::global_control> limit;
          if (one) limit.emplace(tbb::global_control::max_allowed_parallelism, 1);
          ours = std::min(ours, time_ours(data, 0.3));
        }
        if (theirs) {
          const auto t = time_b3sum(b3sum, file, one, 0.5);
          theirs = t ? std::optional(std::min(*theirs, *t)) : std::nullopt;
        }
      }
      const double gib = static_cast<double>(size) / (1 << 30);
      if (theirs) {
        fmt::print("{:>5} MiB {:>8} {:>12.2f} {:>12.2f} {:>7.2f}\n", mib, one ? 1 : threads,
                   gib / ours, gib / *theirs, *theirs / ours);
      } else {
        fmt::print("{:>5} MiB {:>8} {:>12.2f} {:>12} {:>7}\n", mib, one ? 1 : threads, gib / ours,
                   "(no b3sum)", "-");
      }
    }
    std::remove(file.c_str());
  }
  return all_ok ? 0 : 1;
}
