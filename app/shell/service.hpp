// What the shell needs of the miner service of this process: stop it with a deadline, and ask
// whether it runs (the page's "daemon_start" reaches the start through the commands). The
// program entry plugs the service in; the default runs nothing.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace zlv::app::shell {

inline constexpr std::chrono::milliseconds SERVICE_STOP_DEADLINE{15000};

struct MiningService {
    // Stops mining and waits at most `deadline`; false when it did not stop in time.
    std::function<bool(std::chrono::milliseconds deadline)> stop = [](std::chrono::milliseconds) {
        return true;
    };
    std::function<bool()> is_running = [] { return false; };
};

}  // namespace zlv::app::shell
