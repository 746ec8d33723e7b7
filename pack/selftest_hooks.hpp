// A test hook of the emulated build: the self-test calls it with each golden record's device
// buffers just before the record's tile kernel runs, so that a test can corrupt what the kernel
// reads or take the device away mid-run. The real build has no hook.
#pragma once

#include <cstdint>

namespace zlv::pack {

struct GoldenDeviceBuffers {
  std::int8_t* a;         // m x k
  std::int8_t* b;         // n x k
  std::uint32_t* proj_a;  // k pairs
  std::uint32_t* proj_b;
  std::uint32_t m, n, k, noise_rank;
};

using GoldenRecordHook = void (*)(const GoldenDeviceBuffers&);

#if !defined(ZLV_PACK_REAL_CUDA)
// Null (the default) for no hook.
void set_golden_record_hook(GoldenRecordHook hook);
#endif

}  // namespace zlv::pack
