// The library's logging facade. The library installs no output of its own: records go nowhere
// unless the host (or a test) sets a sink.
#pragma once

#include <string_view>

namespace zlv::zkpow {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

using LogSink = void (*)(LogLevel level, std::string_view target, std::string_view text);

void set_log_sink(LogSink sink);
bool log_enabled();
void log_record(LogLevel level, std::string_view target, std::string_view text);

}  // namespace zlv::zkpow
