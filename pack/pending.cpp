// Entries whose engines are not built yet: batches, sync and the trigger queue, row openings
// and the memory budget, the host-driven matrix entries and the test and benchmark exports.
// Each answers ZLV_E_UNSUPPORTED (after the handle check where it takes one) until its engine
// replaces it here; the self-test's record runner fails every record for the same reason.
#include "pack/entries.hpp"
#include "pack/selftest.hpp"
#include "pack/session.hpp"

using namespace zlv::pack;

namespace {
std::int32_t pending_on(std::uint64_t handle) {
  return lookup_session(handle) == nullptr ? ZLV_E_INVALID : ZLV_E_UNSUPPORTED;
}
}  // namespace

bool zlv::pack::run_golden_record(std::int32_t, const GoldenRecord&) { return false; }

ZLV_PACK_TABLE_ENTRY int32_t zlv_session_prepare_batch(uint64_t handle, const zlv_batch_request*,
                                                       zlv_batch_ticket*) {
  return pending_on(handle);
}
ZLV_PACK_TABLE_ENTRY int32_t zlv_session_enqueue_batch(uint64_t handle, const zlv_batch_ticket*) {
  return pending_on(handle);
}
ZLV_PACK_TABLE_ENTRY int32_t zlv_session_sync(uint64_t handle, uint64_t, zlv_sync_status*) {
  return pending_on(handle);
}
ZLV_PACK_TABLE_ENTRY int32_t zlv_session_try_dequeue_trigger(uint64_t handle, zlv_trigger*,
                                                             uint64_t) {
  return pending_on(handle);
}
ZLV_PACK_TABLE_ENTRY int32_t zlv_session_rebuild_rows(uint64_t handle, const zlv_rows_request*,
                                                      zlv_rows_info*) {
  return pending_on(handle);
}
ZLV_PACK_TABLE_ENTRY int32_t zlv_session_open_rows(uint64_t handle, const zlv_open_request*,
                                                   uint8_t*, uint64_t, uint64_t*) {
  return pending_on(handle);
}
ZLV_PACK_TABLE_ENTRY int32_t zlv_session_query_budget(uint64_t handle, zlv_budget_info*) {
  return pending_on(handle);
}

ZLV_PACK_EXPORT int32_t zlv_test_session_generate_b(uint64_t handle, const uint8_t*,
                                                    const uint8_t*, uint8_t*) {
  return pending_on(handle);
}
ZLV_PACK_EXPORT int32_t zlv_test_session_rotate_a(uint64_t handle, const uint8_t*, const uint8_t*,
                                                  uint8_t*) {
  return pending_on(handle);
}
ZLV_PACK_EXPORT int32_t zlv_test_session_set_matrices(uint64_t handle, const int8_t*,
                                                      const int8_t*, uint32_t, uint32_t, uint32_t,
                                                      const uint8_t*, const uint8_t*) {
  return pending_on(handle);
}
ZLV_PACK_EXPORT int32_t zlv_test_session_set_b(uint64_t handle, const int8_t*, uint32_t,
                                               uint32_t) {
  return pending_on(handle);
}
ZLV_PACK_EXPORT int32_t zlv_test_session_set_seeds(uint64_t handle, const uint8_t*,
                                                   const uint8_t*) {
  return pending_on(handle);
}
ZLV_PACK_EXPORT int32_t zlv_test_rebuilt_a(uint64_t handle, uint8_t*, uint64_t, uint64_t*) {
  return pending_on(handle);
}
ZLV_PACK_EXPORT int32_t zlv_test_bench_gemm(uint64_t handle, int32_t, int32_t, uint32_t,
                                            uint64_t*) {
  return pending_on(handle);
}
ZLV_PACK_EXPORT int32_t zlv_test_bench_tiles(uint64_t handle, uint32_t, uint64_t*, uint64_t*) {
  return pending_on(handle);
}
ZLV_PACK_EXPORT int32_t zlv_test_bench_tiles_legacy(uint64_t handle, uint32_t, uint64_t*,
                                                    uint64_t*) {
  return pending_on(handle);
}
ZLV_PACK_EXPORT int32_t zlv_test_gemm_compare(uint64_t handle, int32_t, uint32_t, uint64_t*,
                                              uint64_t*) {
  return pending_on(handle);
}
ZLV_PACK_EXPORT int32_t zlv_test_fused_tiles(int32_t, const int8_t*, uint32_t, uint32_t,
                                             const int8_t*, uint32_t, const uint8_t*,
                                             const uint8_t*, uint32_t, uint32_t, uint32_t,
                                             const uint32_t*, const uint32_t*,
                                             const zlv_tile_item*, uint32_t, const uint8_t*,
                                             int8_t*, int8_t*, uint32_t*, uint8_t*, int32_t*) {
  return ZLV_E_UNSUPPORTED;
}
ZLV_PACK_EXPORT int32_t zlv_test_tile(int32_t, const int8_t*, uint32_t, uint32_t, const int8_t*,
                                      uint32_t, const uint8_t*, const uint8_t*, uint32_t, uint32_t,
                                      uint32_t, const uint32_t*, const uint32_t*, const uint8_t*,
                                      int8_t*, int8_t*, uint32_t*, uint8_t*, int32_t*) {
  return ZLV_E_UNSUPPORTED;
}
ZLV_PACK_EXPORT int32_t zlv_test_precompute_parity(int32_t, const int8_t*, uint32_t, uint32_t,
                                                   const int8_t*, uint32_t, const uint8_t*,
                                                   const uint8_t*, uint32_t, uint32_t, uint32_t,
                                                   const uint32_t*, const uint32_t*, uint32_t,
                                                   const uint8_t*, char*, uint64_t) {
  return ZLV_E_UNSUPPORTED;
}
