// Entries whose engines are not built yet: row openings and the memory budget, and the test
// and benchmark exports. Each answers ZLV_E_UNSUPPORTED (after the handle check where it takes
// one) until its engine replaces it here.
#include "pack/entries.hpp"
#include "pack/session.hpp"

using namespace zlv::pack;

namespace {
std::int32_t pending_on(std::uint64_t handle) {
  return lookup_session(handle) == nullptr ? ZLV_E_INVALID : ZLV_E_UNSUPPORTED;
}
}  // namespace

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
