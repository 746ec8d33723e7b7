// The two records that the mining thread, the control server and the desktop program share:
// ControlState (what the service says about itself) and RuntimeStatus (the live figures). Each
// sits behind its own mutex in a Guarded holder; its fields are reached only through a Locked
// view, so nothing reads or changes them without the lock. Never hold both locks at once, and
// never wait for the pool, a GPU, a file or the network while holding one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "fee/summary.hpp"

namespace zlv::core::control {

// A value behind one mutex. A holder that throws releases the lock on the way out and leaves
// the value as it was at that moment; later holders go on (there is no poisoned state).
template <class T>
class Guarded {
public:
    class Locked {
    public:
        Locked(Locked&& other) noexcept
            : lock_(std::move(other.lock_)), value_(std::exchange(other.value_, nullptr)) {}
        Locked& operator=(Locked&&) = delete;
        T* operator->() const noexcept { return value_; }
        T& operator*() const noexcept { return *value_; }

    private:
        friend class Guarded;
        Locked(std::mutex& m, T& value) : lock_(m), value_(&value) {}
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    Locked lock() { return Locked(mutex_, value_); }

private:
    std::mutex mutex_;
    T value_{};
};

enum class MiningPhase : std::uint8_t {
    Idle = 0,
    Starting = 1,
    Mining = 2,
    Stopping = 3,
    Stopped = 4,
    Error = 5
};

// "idle", "starting", "mining", "stopping", "stopped", "error".
std::string_view phase_name(MiningPhase phase) noexcept;
// The phase a text names, ignoring Unicode white space around it and ASCII case.
std::optional<MiningPhase> parse_phase(std::string_view text);

// The catalog a new ControlState holds until the runtime publishes one.
json::Value placeholder_catalog();

inline constexpr std::size_t MAX_LOG_LINES = 1000;
inline constexpr std::size_t MAX_EVENTS = 512;

struct ControlState {
    MiningPhase phase = MiningPhase::Idle;
    // Grows by one per log line, warnings replacement, catalog publication, phase change and
    // effective pause or resume; never for events, self-check windows or the live figures.
    std::uint64_t revision = 0;
    std::vector<std::string> warnings;
    std::deque<std::string> log_lines;            // oldest first, at most MAX_LOG_LINES
    std::deque<json::Object> events;              // oldest first, at most MAX_EVENTS
    std::uint64_t event_seq = 0;                  // "seq" of the last event pushed
    json::Value devices = placeholder_catalog();  // the device catalog as last published
    std::set<std::string> paused_devices;
    std::map<std::string, std::chrono::steady_clock::time_point>
        self_checks;  // device id to window end
};

struct ShareCounts {
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    std::uint64_t stale = 0;
    std::uint64_t duplicate = 0;
    std::uint64_t pending = 0;
    std::uint64_t not_sent = 0;
    std::uint64_t unanswered = 0;
    friend bool operator==(const ShareCounts&, const ShareCounts&) = default;
};

// One GPU's row.
struct MinerStatus {
    std::uint32_t id = 0;
    std::string name;
    std::string key;  // the efficiency tuner picks its row by this
    double hashrate = 0.0;  // as the GPU backend measures it: int8 multiply-accumulates per second
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    std::uint64_t bad_results = 0;
    std::uint64_t checked_results = 0;
    std::optional<double> temperature_c;
    bool mining = false;  // searching for shares now (false when paused or idle)
    std::uint64_t pass_done = 0;
    std::uint64_t pass_tiles = 0;
    std::uint64_t rotations = 0;
    std::uint32_t grid_m = 0;
    std::uint32_t grid_n = 0;
    std::optional<std::string> last_error;  // the device's last failure, if any
};

// The mining runtime's part of the live figures: what it builds at every status publication and
// writes to "stats.json".
struct StatsSnapshot {
    std::string endpoint;
    bool connected = false;  // the user's pool session is ready
    std::optional<std::uint64_t> latency_ms;
    std::optional<std::string> job_id;
    std::optional<std::uint64_t> job_height;
    std::optional<std::string> job_target;
    std::optional<std::uint64_t> job_epoch;
    std::optional<std::uint32_t> job_cert_version;
    ShareCounts shares;
    std::vector<MinerStatus> miners;
    fee::FeeSummary fee;
};

struct RuntimeStatus : StatsSnapshot {
    std::optional<fee::LedgerSummary> ledger;  // absent until the runtime publishes it
};

using SharedControlState = std::shared_ptr<Guarded<ControlState>>;
using SharedRuntimeStatus = std::shared_ptr<Guarded<RuntimeStatus>>;
using ControlLock = Guarded<ControlState>::Locked;

// The two records with their start values: idle, revision 0, the placeholder catalog.
struct ControlRecords {
    SharedRuntimeStatus status;
    SharedControlState control;
};
ControlRecords new_control_state();

// Appends a line (dropping the oldest beyond MAX_LOG_LINES) and counts it. Needs the lock.
void push_log(const ControlLock& state, std::string text);

// The one writer of the phase: sets `target` and counts the change when the phase differs;
// returns whether it changed.
bool set_phase(const ControlLock& state, MiningPhase target);

// Appends an event: the payload's members when it is an object (anything else is dropped), then
// "seq" (the next sequence number), "kind" and "t" (Unix milliseconds now), members in key order.
// Does not count.
void push_event(Guarded<ControlState>& state, std::string_view kind, json::Value payload);

// Replaces the warnings (an empty list clears them) and counts.
void set_warnings(Guarded<ControlState>& state, std::vector<std::string> warnings);

std::set<std::string> paused_devices_snapshot(Guarded<ControlState>& state);

// Stores a catalog given as JSON text, parsed before the lock is taken: the value as it stands,
// or, for text that is no JSON, the "unavailable" catalog with the parse error. Counts either way.
void publish_device_catalog(Guarded<ControlState>& state, std::string_view text);
// What publish_device_catalog stores for `text`.
json::Value catalog_from_text(std::string_view text);

// An independent copy of the live figures, taken under their lock.
RuntimeStatus snapshot_status(Guarded<RuntimeStatus>& status);

// The mining thread's stop flag, false.
std::shared_ptr<std::atomic<bool>> new_stop_flag();

}  // namespace zlv::core::control
