// What the shell needs of the miner service of this process: start it with the page's settings,
// stop it with a deadline, and ask whether it runs. The program entry plugs the service in; the
// default runs nothing.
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
    // Starts mining (wallet, worker, pool address, target mode or none): the reply for the page,
    // or the failure's text.
    std::function<std::expected<json::Value, std::string>(
        const std::string& wallet, const std::string& worker, const std::string& pool,
        const std::optional<std::string>& target_mode)>
        start = [](const std::string&, const std::string&, const std::string&,
                   const std::optional<std::string>&) -> std::expected<json::Value, std::string> {
        return std::unexpected(std::string("this build cannot start mining in this window"));
    };
    // Stops mining and waits at most `deadline`; false when it did not stop in time.
    std::function<bool(std::chrono::milliseconds deadline)> stop = [](std::chrono::milliseconds) {
        return true;
    };
    std::function<bool()> is_running = [] { return false; };
};

}  // namespace zlv::app::shell
