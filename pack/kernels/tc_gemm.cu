// Device source `tc_gemm`: the tensor-core GEMM kernel and its launcher with the tensor maps,
// and the noisy-matrix, expansion and Merkle-root kernels that build a job's matrices, their
// commitments and the noisy slab on the device. Its routines answer TCG_OK, TCG_REFUSED or
// TCG_CUDA (reason in this source's last message); they select no device: the caller's
// current device applies.
#include <algorithm>

#include "pack/kernels/blake3_device.cuh"
#include "pack/kernels/cuda_platform.cuh"
#include "pack/kernels/device_mem.cuh"
#include "pack/kernels/launch.cuh"
#include "pack/kernels/launch_layer.hpp"
#include "pack/kernels/launchers.hpp"
#include "pack/message_buffer.hpp"

namespace zlv::pack {
namespace {
MessageBuffer<160> g_message("");
}  // namespace

const char* gemm_last_message() { return g_message.snapshot(); }

// Row z * gridDim.y + y, 16 columns per thread; the block shares the row's factor values.
__global__ void __launch_bounds__(256) k_noisy_full(const std::int8_t* x, const std::int8_t* factors,
                                                    const std::uint32_t* pairs, std::uint32_t rows,
                                                    std::uint32_t k, std::uint32_t noise_rank,
                                                    std::int8_t* noisy_out) {
  ZLV_DYNAMIC_SHARED(std::int8_t, u);
  const std::uint64_t row = std::uint64_t{blockIdx.z} * gridDim.y + blockIdx.y;
  if (row >= rows) return;  // the whole block leaves together
  for (std::uint32_t i = threadIdx.x; i < noise_rank; i += blockDim.x) {
    u[i] = factors[row * noise_rank + i];
  }
  __syncthreads();
  const std::uint64_t c0 = 16 * (std::uint64_t{blockIdx.x} * blockDim.x + threadIdx.x);
  if (c0 >= k) return;
  const std::uint64_t base = row * k + c0;
  const uint4 xv = zlv::dev::ld16(x + base);
  const std::uint32_t in[4] = {xv.x, xv.y, xv.z, xv.w};
  std::uint32_t out[4];
  for (int q = 0; q < 4; ++q) {
    std::uint32_t packed = 0;
    for (int i = 0; i < 4; ++i) {
      const std::uint64_t c = c0 + 4 * q + i;
      const int xi = static_cast<std::int8_t>(in[q] >> (8 * i));
      const int v = xi + u[pairs[2 * c]] - u[pairs[2 * c + 1]];
      packed |= (static_cast<std::uint32_t>(zlv::dev::clamp_i8(v)) & 0xFFu) << (8 * i);
    }
    out[q] = packed;
  }
  zlv::dev::st16(noisy_out + base, make_uint4(out[0], out[1], out[2], out[3]));
}

// Thread g: output block g of the keyed XOF of the empty input, bytes mapped to -32..31.
__global__ void __launch_bounds__(256) k_expand_xof(Words8 seed, std::int8_t* out,
                                                    std::uint64_t blocks) {
  const std::uint64_t g = std::uint64_t{blockIdx.x} * blockDim.x + threadIdx.x;
  if (g >= blocks) return;
  const std::uint32_t zero[16] = {};
  std::uint32_t words[16];
  zlvb3::compress(seed.w, zero, g, 0, zlvb3::KEYED_SINGLE_BLOCK, words);
  std::int8_t* dst = out + 64 * g;
  for (int q = 0; q < 4; ++q) {
    std::uint32_t packed[4];
    for (int j = 0; j < 4; ++j) {
      const std::uint32_t w = words[4 * q + j];
      std::uint32_t r = 0;  // (b & 63) - 32 on each byte
      for (int i = 0; i < 4; ++i) {
        const int v = static_cast<int>((w >> (8 * i)) & 63) - 32;
        r |= (static_cast<std::uint32_t>(v) & 0xFF) << (8 * i);
      }
      packed[j] = r;
    }
    zlv::dev::st16(dst + 16 * q, make_uint4(packed[0], packed[1], packed[2], packed[3]));
  }
}

// Thread g: chaining value of the full 1024-byte chunk g (counter g, never a root).
__global__ void __launch_bounds__(256) k_merkle_leaves(const std::uint8_t* data,
                                                       std::uint64_t leaves, Words8 key,
                                                       std::uint8_t* cv_out) {
  const std::uint64_t g = std::uint64_t{blockIdx.x} * blockDim.x + threadIdx.x;
  if (g >= leaves) return;
  std::uint32_t cv[8];
  for (int i = 0; i < 8; ++i) cv[i] = key.w[i];
  const std::uint8_t* chunk = data + 1024 * g;
  for (int b = 0; b < 16; ++b) {
    std::uint32_t block[16];
    for (int q = 0; q < 4; ++q) {
      const uint4 v = zlv::dev::ld16(chunk + 64 * b + 16 * q);
      block[4 * q] = v.x;
      block[4 * q + 1] = v.y;
      block[4 * q + 2] = v.z;
      block[4 * q + 3] = v.w;
    }
    const std::uint32_t flags = zlvb3::KEYED_HASH | (b == 0 ? zlvb3::CHUNK_START : 0u) |
                                (b == 15 ? zlvb3::CHUNK_END : 0u);
    std::uint32_t out[16];
    zlvb3::compress(cv, block, g, 64, flags, out);
    for (int i = 0; i < 8; ++i) cv[i] = out[i];
  }
  for (int i = 0; i < 8; ++i) zlv::dev::st32(cv_out + 32 * g + 4 * i, cv[i]);
}

// Thread g: parent of nodes 2g and 2g + 1, or node 2g carried up when it has no partner.
__global__ void __launch_bounds__(256) k_merkle_level(const std::uint8_t* cv_in, std::uint64_t n_in,
                                                      Words8 key, std::uint8_t* cv_out,
                                                      std::uint64_t n_out, bool is_root) {
  const std::uint64_t g = std::uint64_t{blockIdx.x} * blockDim.x + threadIdx.x;
  if (g >= n_out) return;
  std::uint32_t block[16];
  for (int i = 0; i < 16; ++i) block[i] = zlv::dev::ld32(cv_in + 64 * g + 4 * i);
  if (2 * g + 1 < n_in) {
    std::uint32_t out[16];
    const std::uint32_t flags =
        zlvb3::KEYED_HASH | zlvb3::PARENT | (is_root ? zlvb3::ROOT : 0u);
    zlvb3::compress(key.w, block, 0, 64, flags, out);
    for (int i = 0; i < 8; ++i) zlv::dev::st32(cv_out + 32 * g + 4 * i, out[i]);
  } else {
    for (int i = 0; i < 8; ++i) zlv::dev::st32(cv_out + 32 * g + 4 * i, block[i]);
  }
}

std::int32_t launch_noisy_full(std::int32_t, cudaStream_t stream, const std::int8_t* x,
                               const std::int8_t* factors, const std::uint32_t* pairs,
                               std::uint32_t rows, std::uint32_t k, std::uint32_t noise_rank,
                               std::int8_t* noisy_out) {
  if (x == nullptr || factors == nullptr || pairs == nullptr || noisy_out == nullptr ||
      rows == 0 || k % 16 != 0 || noise_rank == 0)
    return TCG_REFUSED;
  const std::uint32_t gx = std::max(1u, (k / 16 + 255) / 256);
  const std::uint32_t gy = std::min(rows, 32768u);
  const std::uint32_t gz = (rows + gy - 1) / gy;
  const cudaError_t e = ZLV_LAUNCH(k_noisy_full, dim3(gx, gy, gz), 256, noise_rank, stream, x,
                                   factors, pairs, rows, k, noise_rank, noisy_out);
  if (e != cudaSuccess) {
    g_message.set("noisy launch failed");
    return TCG_CUDA;
  }
  return TCG_OK;
}

std::int32_t launch_expand_xof(std::int32_t, cudaStream_t stream, const std::uint8_t seed[32],
                               std::int8_t* out, std::uint64_t len) {
  if (seed == nullptr || out == nullptr || len == 0 || len % 64 != 0) return TCG_REFUSED;
  const std::uint64_t blocks = len / 64;
  const std::uint64_t grid = (blocks + 255) / 256;
  if (grid > 0x7FFFFFFFu) return TCG_REFUSED;
  const cudaError_t e = ZLV_LAUNCH(k_expand_xof, static_cast<unsigned>(grid), 256, 0, stream,
                                   words8_from_bytes(seed), out, blocks);
  if (e != cudaSuccess) {
    g_message.set("expand launch failed");
    return TCG_CUDA;
  }
  return TCG_OK;
}

std::uint64_t device_merkle_scratch_bytes(std::uint64_t len) { return (len / 1024 + 1) * 64; }

std::int32_t device_merkle_root(std::int32_t, cudaStream_t stream, const std::uint8_t* data,
                                std::uint64_t len, const std::uint8_t key[32],
                                std::uint8_t* scratch, std::uint8_t* root_out) {
  if (data == nullptr || key == nullptr || scratch == nullptr || root_out == nullptr ||
      len % 1024 != 0 || len < 2048)
    return TCG_REFUSED;
  const Words8 kw = words8_from_bytes(key);
  const std::uint64_t leaves = len / 1024;
  auto grid_of = [](std::uint64_t n) { return static_cast<unsigned>((n + 255) / 256); };
  if ((leaves + 255) / 256 > 0x7FFFFFFFu) return TCG_REFUSED;
  cudaError_t e = ZLV_LAUNCH(k_merkle_leaves, grid_of(leaves), 256, 0, stream, data, leaves, kw,
                             scratch);
  std::uint64_t n = leaves;
  std::uint8_t* in = scratch;
  std::uint8_t* next = scratch + 32 * leaves;
  while (e == cudaSuccess) {
    const std::uint64_t n_out = (n + 1) / 2;
    const bool is_root = n == 2;
    e = ZLV_LAUNCH(k_merkle_level, grid_of(n_out), 256, 0, stream, in, n,
                   kw, is_root ? root_out : next, n_out, is_root);
    if (is_root || n_out <= 1) break;
    in = next;
    next += 32 * n_out;
    n = n_out;
  }
  if (e != cudaSuccess) {
    g_message.set("merkle launch failed");
    return TCG_CUDA;
  }
  return TCG_OK;
}

}  // namespace zlv::pack
