// The program's handle on its in-process miner service: the mining session (the thread
// "zlv-runtime" and its stop flag), this process's control server, and whether this window works
// through another running copy's service instead. Stopping, the release of a finished session,
// the control port probe and the attach to another copy live here too.
//
// Locks, always in this order: the service lock (held by a whole start and a whole stop, so a stop
// can never slip into a start half done), the session lock (quick looks at the slot, and a stop's
// whole wait), then the control state's lock. The attach lock (held by a whole attach_control)
// comes after the service lock and before the server lock, which is otherwise held alone.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/daemon/runtime_files.hpp"
#include "common/json.hpp"
#include "core/control/control_state.hpp"
#include "core/runtime/runtime.hpp"
#include "fee/dev_wallet.hpp"
#include "platform/tcp/tcp.hpp"
#include "platform/thread/thread.hpp"

namespace zlv::app::daemon {

inline constexpr std::string_view DEFAULT_CONTROL_ADDRESS = "127.0.0.1:9110";
inline constexpr std::chrono::seconds STOP_DEADLINE{15};
inline constexpr std::chrono::milliseconds STOP_POLL{20};
inline constexpr std::chrono::milliseconds PORT_PROBE_TIMEOUT{250};

inline constexpr std::string_view STILL_STOPPING =
    "mining is still stopping; press Start again in a moment";
inline constexpr std::string_view STOP_OVERRUN_LINE =
    "mining did not stop in time; the GPU work has not finished";

// This process's running control server. Releasing the handle stops the server.
class ControlServerHandle {
public:
    virtual ~ControlServerHandle() = default;
};

// A server object of any type as a handle: its own destructor stops it.
template <class Server>
class OwnedControlServer final : public ControlServerHandle {
public:
    explicit OwnedControlServer(Server server) : server_(std::move(server)) {}
    Server& server() noexcept { return server_; }

private:
    Server server_;
};

// What the control server is started with.
struct ControlServerStart {
    platform::tcp::Address address;  // a loopback address
    core::control::SharedRuntimeStatus status;
    core::control::SharedControlState control;
    std::string token;
};
using StartControlServer =
    std::function<std::expected<std::unique_ptr<ControlServerHandle>, std::string>(
        ControlServerStart)>;

// One mining thread of this process, as spawn_mining_thread makes it (both flags set up).
struct MiningSession {
    std::shared_ptr<std::atomic<bool>> stop;      // set by a stop; read by the thread
    std::shared_ptr<std::atomic<bool>> finished;  // set by the thread as its body returns
    platform::thread::Thread thread;              // "zlv-runtime"

    MiningSession() = default;
    MiningSession(MiningSession&&) noexcept = default;
    MiningSession& operator=(MiningSession&&) noexcept;
    ~MiningSession();  // a thread still running is let go, not waited for
};

// What the service start takes from the build, and the seams its tests use.
struct ServiceSettings {
    // The runtime files this program carries; none: this build cannot mine.
    const RuntimeFileSet* runtime_files = nullptr;
    std::string dev_wallet{fee::DEV_FEE_WALLET};
    // The matrix extents each job is mined with; tests shrink them so a pass is quick.
    std::optional<std::uint32_t> matrix_rows = 65536;
    std::optional<std::uint32_t> matrix_cols = 65536;
    // Tiles per GPU batch at the start; none: the GPU backend's own.
    std::optional<std::uint32_t> batch_tiles;
    // Opens the user's pool session and every reconnect; none: connect_pool.
    core::runtime::ConnectFn connect;
};

struct DaemonState {
    explicit DaemonState(StartControlServer start_server = {},
                         std::string control_address = std::string(DEFAULT_CONTROL_ADDRESS));
    DaemonState(const DaemonState&) = delete;
    DaemonState& operator=(const DaemonState&) = delete;

    core::control::SharedRuntimeStatus status;
    core::control::SharedControlState control;
    std::string control_address;      // "host:port" of the control port, "[::1]:port" for IPv6
    StartControlServer start_server;  // empty: this build has no control server to start
    ServiceSettings settings;

    std::mutex service_lock;
    std::mutex attach_lock;  // one attach at a time: the page's and a start's may overlap
    core::control::Guarded<std::optional<MiningSession>> session;
    core::control::Guarded<std::unique_ptr<ControlServerHandle>> server;
    std::atomic<bool> external{false};  // attached to another copy's service
};

// Starts the thread "zlv-runtime" running body(stop flag) and returns its session; the session
// notes when the body has returned. Failure: "could not start the mining thread: {}".
std::expected<MiningSession, std::string> spawn_mining_thread(
    std::function<void(std::shared_ptr<std::atomic<bool>> stop)> body);

// Sets the stop flag and waits for the thread, looking every STOP_POLL, until `deadline` from
// the call. True when no mining thread is left: the phase is then idle and the warnings empty.
// False when the deadline passed: one log line, and the session stays with its flag set.
bool stop_mining_service(DaemonState& state, std::chrono::milliseconds deadline = STOP_DEADLINE);

// Releases a session whose thread has ended; a running one stays.
void service_is_running(DaemonState& state);

// What a start finds in the slot: true for a running session (a start then does nothing more),
// false for none, STILL_STOPPING for one whose stop flag is set.
std::expected<bool, std::string> existing_session(DaemonState& state);

// Whether something accepts a TCP connection at `address` within PORT_PROBE_TIMEOUT.
bool status_port_busy(std::string_view address = DEFAULT_CONTROL_ADDRESS);

// Makes sure this window can reach a control server. False: this process serves (it already
// did, or it has just started its server). True: another copy holds the port, wants a token
// (it answers 401 without one) and answers a state reply with ours; `external` is then set.
std::expected<bool, std::string> attach_control(DaemonState& state);

// With `external` set: asks the other copy to mine and returns its state reply, checked. Its
// phase must first be starting, mining or stopped, and after the request starting or mining.
std::expected<json::Value, std::string> start_in_other_copy(DaemonState& state);

// The base address of the control API for this state: ZLV_CONTROL_URL, else its own port.
std::string control_base_for(const DaemonState& state);

}  // namespace zlv::app::daemon
