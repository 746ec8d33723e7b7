// Proofs verified per second by the verifier library's export, for the miner's canonical proof
// (a 2 x 64 tile, k 2048, rank 128, from zlv-proofgen): on one thread with a one-worker pool, one
// call at a time with the whole worker pool, and one caller per logical processor at once.
#include <tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tools/proofgen/proofgen.hpp"
#include "zk-pow/ffi/verify_plain_proof.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Proof {
  const std::uint8_t* header;
  const std::vector<std::uint8_t>* bytes;
  std::uint32_t cert_version;
  std::uint32_t share_bits;
};

void verify_once(const Proof& p) {
  char message[VERIFY_MESSAGE_CAP];
  const std::uint32_t status = verify_plain_proof_ffi(p.header, p.bytes->data(), p.bytes->size(),
                                                      p.cert_version, p.share_bits, message);
  if (status != VERIFY_STATUS_VALID) {
    std::fprintf(stderr, "verify_bench: status %u: %s\n", status, message);
    std::exit(1);
  }
}

// Calls per second of `callers` threads, each verifying for about `seconds`.
double rate(const Proof& p, unsigned callers, double seconds, bool one_worker) {
  std::atomic<std::uint64_t> total{0};
  const auto t0 = Clock::now();
  const auto until = t0 + std::chrono::duration<double>(seconds);
  auto loop = [&] {
    std::uint64_t n = 0;
    while (Clock::now() < until) {
      verify_once(p);
      ++n;
    }
    total += n;
  };
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < callers; ++i) {
    threads.emplace_back([&] {
      if (one_worker) {
        tbb::task_arena arena(1);
        arena.execute(loop);
      } else {
        loop();
      }
    });
  }
  for (auto& t : threads) t.join();
  return static_cast<double>(total) / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  auto fx = zlv::proofgen::mine_fixture("canonical", 3);
  if (!fx) {
    std::fprintf(stderr, "verify_bench: %s\n", fx.error().c_str());
    return 1;
  }
  const Proof p{fx->header_number.data(), &fx->proof_bytes, fx->cert_version, fx->share_bits};
  for (int i = 0; i < 20; ++i) verify_once(p);  // the worker pool and the caches warm up

  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  std::printf("canonical proof: %zu bytes, tile 2 x 64, k 2048, rank 128, cert version 3\n",
              fx->proof_bytes.size());
  const double one = rate(p, 1, seconds, true);
  std::printf("one thread, one worker:         %10.1f proofs/s  (%.1f us each)\n", one, 1e6 / one);
  const double pooled = rate(p, 1, seconds, false);
  std::printf("one caller, %3u-worker pool:    %10.1f proofs/s  (%.1f us each)\n", cpus, pooled, 1e6 / pooled);
  const double all = rate(p, cpus, seconds, false);
  std::printf("%3u callers at once:            %10.1f proofs/s\n", cpus, all);
  return 0;
}
