// The GPU backend's worker threads: named (Linux keeps at most 15 bytes of a name), started with a
// 2 MiB stack, their answer handed back through the handle like a join handle. A handle that is
// dropped without a join leaves its thread to run out on its own; its answer is discarded.
#pragma once

#include <pthread.h>

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zlv::core {

// Thread names as the system shows them (each at most 15 bytes).
inline constexpr const char* A_PREFETCH_THREAD = "zlv-a-prefetch";
inline constexpr const char* PROOF_MATRICES_THREAD = "zlv-proof-matr";  // "zlv-proof-matrices", cut to 15 bytes
inline constexpr const char* SELF_CHECK_THREAD = "zlv-self-check";

// Starts `body` on a new detached-or-joinable thread. Error: the system's text.
std::expected<pthread_t, std::string> start_named_thread(const char* name, std::function<void()> body);

// A worker thread that answers one T.
template <class T>
class WorkerThread {
public:
    static std::expected<WorkerThread, std::string> spawn(const char* name, std::function<T()> body) {
        auto state = std::make_shared<State>();
        auto started = start_named_thread(name, [state, body = std::move(body)]() mutable {
            try {
                state->result.emplace(body());
            } catch (...) {
                // A body that throws is the thread's panic: its handle answers none.
            }
            body = nullptr;  // drop what the body holds (shared matrices) before reporting
            state->done.store(true, std::memory_order_release);
        });
        if (!started) return std::unexpected(std::move(started.error()));
        return WorkerThread(std::move(state), *started);
    }

    // No thread (a task that has not started).
    WorkerThread() noexcept = default;
    explicit operator bool() const noexcept { return state_ != nullptr; }

    WorkerThread(WorkerThread&& other) noexcept
        : state_(std::move(other.state_)), thread_(other.thread_), joinable_(std::exchange(other.joinable_, false)) {}
    WorkerThread& operator=(WorkerThread&& other) noexcept {
        if (this != &other) {
            detach();
            state_ = std::move(other.state_);
            thread_ = other.thread_;
            joinable_ = std::exchange(other.joinable_, false);
        }
        return *this;
    }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    ~WorkerThread() { detach(); }

    // The thread has left its body (a join then does not wait).
    bool finished() const { return state_ && state_->done.load(std::memory_order_acquire); }

    // Waits for the thread; none when its body threw.
    std::optional<T> join() {
        if (!joinable_) return std::nullopt;
        pthread_join(thread_, nullptr);
        joinable_ = false;
        return std::move(state_->result);
    }

private:
    struct State {
        std::atomic<bool> done{false};
        std::optional<T> result;
    };
    WorkerThread(std::shared_ptr<State> state, pthread_t thread) : state_(std::move(state)), thread_(thread), joinable_(true) {}
    void detach() noexcept {
        if (joinable_) pthread_detach(thread_);
        joinable_ = false;
    }

    std::shared_ptr<State> state_;
    pthread_t thread_{};
    bool joinable_ = false;
};

}  // namespace zlv::core
