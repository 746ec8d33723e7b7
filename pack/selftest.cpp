#include "pack/selftest.hpp"

#include <cstdio>
#include <cstring>

#include "pack/cuda_host.hpp"
#include "pack/entries.hpp"
#include "pack/kernels/launch_layer.hpp"

namespace zlv::pack {
namespace {

void set_message(zlv_selftest_report& r, const char* text) {
  std::snprintf(r.message, sizeof r.message, "%s", text);
}

}  // namespace

void run_mining_goldens(std::int32_t device, const std::uint8_t* goldens, std::uint64_t len,
                        zlv_selftest_report& report) {
  std::memset(&report, 0, sizeof report);
  report.struct_size = ZLV_SELFTEST_REPORT_SIZE;
  report.version = ZLV_RECORD_VERSION;
  report.kind = 7;
  report.status = ZLV_SELFTEST_FAIL;
  if (goldens == nullptr || len == 0) {
    set_message(report, "goldens missing");
    return;
  }
  if (len != embedded_goldens_len() ||
      std::memcmp(goldens, embedded_goldens(), static_cast<std::size_t>(len)) != 0) {
    report.failed = 1;
    set_message(report, "goldens bytes do not match embedded corpus");
    return;
  }
  std::int32_t major = 0, minor = 0;
  if (kp_device_info(device, &major, &minor, nullptr, nullptr) != ZLV_OK) {
    report.failed = 1;
    set_message(report, "CUDA device unavailable");
    return;
  }
  if (major != ZLV_PACK_CC_MAJOR || minor != ZLV_PACK_CC_MINOR) {
    report.failed = 1;
    set_message(report, "device does not match pack arch");
    return;
  }
  const auto records = parse_goldens(embedded_goldens(), embedded_goldens_len());
  if (!records) {
    report.failed = 1;
    set_message(report, "golden corpus malformed");
    return;
  }
  for (const GoldenRecord& g : *records) {
    // A device that can no longer be selected fails this record and every later one: a record
    // that never ran has not passed.
    const bool ok = cudaSetDevice(device) == cudaSuccess && run_golden_record(device, g);
    ++(ok ? report.passed : report.failed);
  }
  report.status = report.failed == 0 && report.passed >= 1 ? ZLV_SELFTEST_PASS : ZLV_SELFTEST_FAIL;
  set_message(report, report.failed != 0 ? "mining goldens FAIL" : "mining goldens ok");
}

}  // namespace zlv::pack

ZLV_PACK_EXPORT int32_t zlv_pack_selftest(int32_t device, const uint8_t* goldens, uint64_t len,
                                          zlv_selftest_report* report, uint64_t report_size) {
  if (report == nullptr || report_size < ZLV_SELFTEST_REPORT_SIZE) return ZLV_E_BUFFER;
  try {
    zlv::pack::run_mining_goldens(device, goldens, len, *report);
  } catch (...) {
    // Host memory ran out while parsing or running: the report says so, the answer stays 0.
    report->status = ZLV_SELFTEST_FAIL;
    report->failed += 1;
    std::snprintf(report->message, sizeof report->message, "mining goldens FAIL");
  }
  return ZLV_OK;
}
