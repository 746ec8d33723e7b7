#include "pack/session.hpp"

#include <cstring>
#include <mutex>
#include <new>

#include "pack/entries.hpp"
#include "pack/kernels/launch_layer.hpp"
#include "pack/status.hpp"

namespace zlv::pack {
namespace {

struct SessionRegistry {
  std::mutex mu;
  std::unordered_map<std::uint64_t, std::unique_ptr<PackSession>> sessions;
  std::uint64_t next_handle = 1;
};

// Lives as long as the library; its teardown frees host memory only (see session.hpp).
SessionRegistry g_registry;

template <class T>
bool device_alloc(T*& p, std::uint64_t bytes) {
  void* raw = nullptr;
  if (cudaMalloc(&raw, bytes == 0 ? 1 : bytes) != cudaSuccess) return false;
  p = static_cast<T*>(raw);
  return true;
}

template <class T>
void device_free(T*& p) {
  if (p) cudaFree(p);
  p = nullptr;
}

}  // namespace

PackSession* lookup_session(std::uint64_t handle) {
  std::lock_guard lk(g_registry.mu);
  auto it = g_registry.sessions.find(handle);
  return it == g_registry.sessions.end() ? nullptr : it->second.get();
}

std::uint64_t register_session(std::unique_ptr<PackSession> session) {
  std::lock_guard lk(g_registry.mu);
  const std::uint64_t handle = g_registry.next_handle++;
  g_registry.sessions.emplace(handle, std::move(session));
  return handle;
}

std::unique_ptr<PackSession> unregister_session(std::uint64_t handle) {
  std::lock_guard lk(g_registry.mu);
  auto it = g_registry.sessions.find(handle);
  if (it == g_registry.sessions.end()) return nullptr;
  std::unique_ptr<PackSession> s = std::move(it->second);
  g_registry.sessions.erase(it);
  return s;
}

bool allocate_slot(SessionSlot& slot, const zlv_job_params& job) {
  const std::uint64_t k = job.k;
  slot.a_bytes = k * job.m;
  slot.b_bytes = k * job.n;
  slot.tile_h = job.tile_h;
  slot.tile_w = job.tile_w;
  slot.k = job.k;
  slot.noise_rank = job.noise_rank;
  if (cudaStreamCreateWithFlags(&slot.stream, cudaStreamNonBlocking) != cudaSuccess) {
    slot.stream = nullptr;
    return false;
  }
  const std::uint64_t th = job.tile_h, tw = job.tile_w, r = job.noise_rank;
  const bool ok =
      device_alloc(slot.a, slot.a_bytes) && device_alloc(slot.b, slot.b_bytes) &&
      device_alloc(slot.tile_factors_a, r * th) && device_alloc(slot.tile_noisy_a, k * th) &&
      device_alloc(slot.tile_factors_b, r * tw) && device_alloc(slot.tile_noisy_b, k * tw) &&
      device_alloc(slot.tile_rows, 4 * th) && device_alloc(slot.tile_cols, 4 * tw) &&
      device_alloc(slot.proj_a, 8 * k) && device_alloc(slot.proj_b, 8 * k) &&
      device_alloc(slot.hit_counter, 4) && device_alloc(slot.seed_a, 32) &&
      device_alloc(slot.seed_b, 32) && device_alloc(slot.target, 32) &&
      device_alloc(slot.row_offsets, 4 * th) && device_alloc(slot.col_offsets, 4 * tw) &&
      device_alloc(slot.tile_items, std::uint64_t{TILE_ITEM_CAPACITY} * sizeof(zlv_tile_item));
  if (!ok) return false;
  if (cudaMemcpyAsync(slot.target, job.target, 32, cudaMemcpyHostToDevice, slot.stream) !=
      cudaSuccess)
    return false;
  void* ring = nullptr;
  if (cudaHostAlloc(&ring, TRIGGER_RING_BYTES, cudaHostAllocPortable | cudaHostAllocMapped) !=
      cudaSuccess)
    return false;
  slot.ring = static_cast<zlv_trigger*>(ring);
  void* ring_device = nullptr;
  if (cudaHostGetDevicePointer(&ring_device, ring, 0) != cudaSuccess) return false;
  slot.ring_device = static_cast<zlv_trigger*>(ring_device);
  std::memset(slot.ring, 0, TRIGGER_RING_BYTES);
  return cudaMemsetAsync(slot.hit_counter, 0, 4, slot.stream) == cudaSuccess;
}

void free_slot(SessionSlot& slot) {
  if (slot.stream) cudaStreamDestroy(slot.stream);
  device_free(slot.a);
  device_free(slot.b);
  device_free(slot.tile_factors_a);
  device_free(slot.tile_noisy_a);
  device_free(slot.tile_factors_b);
  device_free(slot.tile_noisy_b);
  device_free(slot.noisy_a);
  device_free(slot.noisy_b);
  device_free(slot.tile_rows);
  device_free(slot.tile_cols);
  device_free(slot.proj_a);
  device_free(slot.proj_b);
  device_free(slot.hit_counter);
  device_free(slot.seed_a);
  device_free(slot.seed_b);
  device_free(slot.target);
  device_free(slot.row_offsets);
  device_free(slot.col_offsets);
  device_free(slot.tile_items);
  if (slot.ring) cudaFreeHost(slot.ring);
  slot = SessionSlot{};
}

void release_session_device(PackSession& s) {
  if (s.slab_allocated) {
    // Slot 1's noisy pointers alias slot 0's slab; only slot 0 frees it.
    s.slots[1].noisy_a = nullptr;
    s.slots[1].noisy_b = nullptr;
    s.slab_allocated = false;
  }
  free_slot(s.slots[0]);
  free_slot(s.slots[1]);
  device_free(s.identity_rows);
  device_free(s.factor_scratch);
  s.identity_capacity = 0;
  device_free(s.merkle_scratch);
  device_free(s.merkle_root);
  s.slab_ready = false;
  s.slab_bytes = 0;
  s.slab_b_valid = false;
}

}  // namespace zlv::pack

using namespace zlv::pack;

ZLV_PACK_TABLE_ENTRY int32_t zlv_session_create(int32_t device, void* reserved, uint64_t* handle) {
  (void)reserved;
  return guarded([&]() -> std::int32_t {
    if (handle == nullptr) return ZLV_E_INVALID;
    std::int32_t major = 0, minor = 0;
    if (kp_device_info(device, &major, &minor, nullptr, nullptr) != ZLV_OK) return ZLV_E_CUDA;
    if (major != ZLV_PACK_CC_MAJOR || minor != ZLV_PACK_CC_MINOR) return ZLV_E_UNSUPPORTED;
    std::unique_ptr<PackSession> s(new (std::nothrow) PackSession);
    if (!s) return ZLV_E_NO_MEMORY;
    s->device = device;
    *handle = register_session(std::move(s));
    return ZLV_OK;
  });
}

ZLV_PACK_TABLE_ENTRY int32_t zlv_session_destroy(uint64_t handle) {
  return guarded([&]() -> std::int32_t {
    std::unique_ptr<PackSession> s = unregister_session(handle);
    if (!s) return ZLV_E_INVALID;
    // The device memory belongs to the session's device; a failing selection leaves the
    // frees to whatever device is current, which is the best that can be done.
    cudaSetDevice(s->device);
    release_session_device(*s);
    return ZLV_OK;
  });
}
