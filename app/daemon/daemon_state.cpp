#include "app/daemon/daemon_state.hpp"

#include <fmt/format.h>

#include <thread>

#include "app/client/client.hpp"
#include "core/control/control_token.hpp"
#include "platform/tcp/listeners.hpp"

namespace zlv::app::daemon {
namespace {

namespace control = core::control;
namespace tcp = platform::tcp;
using control::MiningPhase;

// "127.0.0.1:9110" or "[::1]:9110" as an address; literals only, nothing is resolved.
std::optional<tcp::Address> parse_address(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == text.size()) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    for (char c : text.substr(colon + 1)) {
        if (c < '0' || c > '9' || port > 6553) return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    return tcp::parse_ip_literal(host, static_cast<std::uint16_t>(port));
}

std::string not_answering(const DaemonState& state) {
    return fmt::format(
        "another copy of Zolva Miner is holding the miner's status port ({}) but not answering. It "
        "is "
        "probably an older copy that didn't close after an update. End ZolvaMiner.exe or Zolva "
        "Miner in "
        "Task Manager, then open Zolva Miner again. If it won't end, restart Windows",
        state.control_address);
}

std::string insecure(std::string_view why) {
    return fmt::format(
        "another process holds the miner's status port, but a secure connection could not be "
        "established: "
        "{}. Close the other Zolva Miner window and try again",
        why);
}

}  // namespace

MiningSession& MiningSession::operator=(MiningSession&& other) noexcept {
    if (this != &other) {
        if (thread.joinable()) thread.detach();
        stop = std::move(other.stop);
        finished = std::move(other.finished);
        thread = std::move(other.thread);
    }
    return *this;
}

MiningSession::~MiningSession() {
    if (!thread.joinable()) return;
    if (finished && finished->load()) thread.join();  // only the thread's exit is left
    else thread.detach();
}

DaemonState::DaemonState(StartControlServer start, std::string address)
    : control_address(std::move(address)), start_server(std::move(start)) {
    auto records = control::new_control_state();
    status = std::move(records.status);
    control = std::move(records.control);
}

std::expected<MiningSession, std::string> spawn_mining_thread(
    std::function<void(std::shared_ptr<std::atomic<bool>> stop)> body) {
    MiningSession session;
    session.stop = control::new_stop_flag();
    session.finished = std::make_shared<std::atomic<bool>>(false);
    auto thread = platform::thread::start(
        "zlv-runtime", {},
        [body = std::move(body), stop = session.stop, finished = session.finished] {
            body(stop);
            finished->store(true);
        });
    if (!thread) return std::unexpected("could not start the mining thread: " + thread.error());
    session.thread = std::move(*thread);
    return session;
}

bool stop_mining_service(DaemonState& state, std::chrono::milliseconds deadline) {
    std::lock_guard service(state.service_lock);
    auto slot = state.session.lock();
    if (slot->has_value()) {
        MiningSession& session = **slot;
        session.stop->store(true);
        const auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            if (session.finished->load()) {
                session.thread.join();
                break;
            }
            if (std::chrono::steady_clock::now() >= until) {
                control::push_log(state.control->lock(), std::string(STOP_OVERRUN_LINE));
                return false;
            }
            std::this_thread::sleep_for(STOP_POLL);
        }
        slot->reset();
    }
    control::set_phase(state.control->lock(), MiningPhase::Idle);
    control::set_warnings(*state.control, {});
    return true;
}

void service_is_running(DaemonState& state) {
    auto slot = state.session.lock();
    if (slot->has_value() && (*slot)->finished->load()) slot->reset();
}

std::expected<bool, std::string> existing_session(DaemonState& state) {
    auto slot = state.session.lock();
    if (!slot->has_value()) return false;
    if ((*slot)->stop->load()) return std::unexpected(std::string(STILL_STOPPING));
    return true;
}

bool status_port_busy(std::string_view address) {
    auto parsed = parse_address(address);
    if (!parsed) return false;
    return tcp::connect(*parsed, PORT_PROBE_TIMEOUT).has_value();  // the socket closes here
}

std::string control_base_for(const DaemonState& state) {
    return client::control_base_url("http://" + state.control_address);
}

std::expected<bool, std::string> attach_control(DaemonState& state) {
    // A second attach while the first has its server up but not yet stored would find the port
    // taken by this very process and attach to it as to another copy.
    std::lock_guard attach(state.attach_lock);
    if (*state.server.lock()) return false;

    if (!status_port_busy(state.control_address)) {
        auto address = parse_address(state.control_address);
        if (!address || !tcp::is_loopback(*address))
            return std::unexpected(
                std::string("control server: the control server must bind to a loopback address"));
        auto token = control::load_control_token();
        if (!token) return std::unexpected("control server: " + token.error().message());
        if (!state.start_server)
            return std::unexpected(std::string("control server: this build has no control server"));
        auto server =
            state.start_server(ControlServerStart{*address, state.status, state.control, *token});
        if (!server) return std::unexpected("control server: " + server.error());
        *state.server.lock() = std::move(*server);
        state.external = false;
        return false;
    }

    auto token = control::load_control_token();
    if (!token)
        return std::unexpected(
            insecure("could not secure the miner control connection: " + token.error().message()));
    const std::string base = control_base_for(state);
    // A current copy refuses a request without the token; only then is the token offered.
    auto probe = client::get_without_token(base + "/api/v1/state");
    if (!probe) return std::unexpected(not_answering(state));
    if (probe->status != 401)
        return std::unexpected(
            insecure("the other service does not require control authentication; close it and "
                     "restart Zolva Miner 0.1.5 or later"));
    auto body = client::control_http_call(base, *token, "GET", "/api/v1/state");
    if (!body) return std::unexpected(insecure(body.error()));
    auto value = client::parse_reply_json(*body);
    if (!value) return std::unexpected(insecure(value.error()));
    if (auto phase = client::check_state_response(*value); !phase)
        return std::unexpected(insecure(phase.error()));
    state.external = true;
    return true;
}

std::expected<json::Value, std::string> start_in_other_copy(DaemonState& state) {
    const std::string fallback = "http://" + state.control_address;
    auto before = client::control_request_json("GET", "/api/v1/state", fallback);
    if (!before) return std::unexpected(std::move(before.error()));
    auto phase = client::check_state_response(*before);
    if (!phase) return std::unexpected(std::move(phase.error()));
    if (*phase != MiningPhase::Starting && *phase != MiningPhase::Mining &&
        *phase != MiningPhase::Stopped)
        return std::unexpected(std::string(
            "start mining in the other Zolva Miner window, or close it before starting here"));
    auto after = client::control_request_json("POST", "/api/v1/mining/start", fallback);
    if (!after) return std::unexpected(std::move(after.error()));
    phase = client::check_state_response(*after);
    if (!phase) return std::unexpected(std::move(phase.error()));
    if (*phase != MiningPhase::Starting && *phase != MiningPhase::Mining)
        return std::unexpected(
            std::string("the other Zolva Miner window did not confirm the start request"));
    return std::move(*after);
}

}  // namespace zlv::app::daemon
