// The bodies behind the command table, shared by its source files. Each runs after its
// arguments have passed check_arguments, so the readers below find what the row promised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/commands.hpp"

namespace zlv::app::shell::bodies {

struct Invocation {
    const json::Object& args;
    std::string_view window_label;
};

using Body = CommandResult (*)(Commands&, const Invocation&);

// Readers of checked arguments.
std::string text_arg(const Invocation& in, std::string_view key);
std::optional<std::string> optional_text_arg(const Invocation& in, std::string_view key);
bool bool_arg(const Invocation& in, std::string_view key);
std::uint64_t uint_arg(const Invocation& in, std::string_view key);
double number_arg(const Invocation& in, std::string_view key);

// The efficiency test's commands.
CommandResult gpu_tune_start(Commands&, const Invocation&);
CommandResult gpu_tune_status(Commands&, const Invocation&);
CommandResult gpu_tune_cancel(Commands&, const Invocation&);

// The service and control commands.
CommandResult api_state(Commands&, const Invocation&);
CommandResult api_devices(Commands&, const Invocation&);
CommandResult api_logs(Commands&, const Invocation&);
CommandResult api_events(Commands&, const Invocation&);
CommandResult api_metrics(Commands&, const Invocation&);
CommandResult mining_start(Commands&, const Invocation&);
CommandResult mining_stop(Commands&, const Invocation&);
CommandResult daemon_running(Commands&, const Invocation&);
CommandResult daemon_stop(Commands&, const Invocation&);
CommandResult daemon_start(Commands&, const Invocation&);
CommandResult control_start(Commands&, const Invocation&);
CommandResult set_gpu_paused(Commands&, const Invocation&);
CommandResult control_url(Commands&, const Invocation&);

}  // namespace zlv::app::shell::bodies
