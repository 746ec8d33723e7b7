// The efficiency test's commands: the page's arguments handed to the tuner's window side.
#include <optional>

#include "app/gpu_power/tune/commands.hpp"
#include "app/shell/commands_bodies.hpp"

namespace zlv::app::shell::bodies {

namespace {

template <class T>
std::optional<T> optional_int(const Invocation& in, std::string_view key) {
    const json::Value* v = in.args.find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if constexpr (std::is_unsigned_v<T>) return static_cast<T>(*v->as_u64());
    else return static_cast<T>(*v->as_i64());
}

}  // namespace

CommandResult gpu_tune_start(Commands&, const Invocation& in) {
    const gpu_power::tune::TuneStartArgs args{text_arg(in, "uuid"), text_arg(in, "minerKey"),
                                              optional_int<std::uint32_t>(in, "restoreCapMhz"),
                                              optional_int<std::int32_t>(in, "restoreOffsetMhz"),
                                              optional_int<std::uint32_t>(in, "offsetCapMhz")};
    return gpu_power::tune::gpu_tune_start(args);
}

CommandResult gpu_tune_status(Commands&, const Invocation&) {
    return gpu_power::tune::gpu_tune_status();
}

CommandResult gpu_tune_cancel(Commands&, const Invocation&) {
    return gpu_power::tune::gpu_tune_cancel();
}

}  // namespace zlv::app::shell::bodies
