#include "zk-pow/log.hpp"

#include <atomic>

namespace zlv::zkpow {
namespace {
std::atomic<LogSink> g_sink{nullptr};
}

void set_log_sink(LogSink sink) { g_sink.store(sink, std::memory_order_release); }

bool log_enabled() { return g_sink.load(std::memory_order_acquire) != nullptr; }

void log_record(LogLevel level, std::string_view target, std::string_view text) {
  if (LogSink sink = g_sink.load(std::memory_order_acquire)) sink(level, target, text);
}

}  // namespace zlv::zkpow
