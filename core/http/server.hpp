// The loopback control server: one listening socket, one thread "zlv-http" that serves one
// connection at a time (read one head within 2 s, check it, answer, half-close, drain, close),
// and the bearer token that guards "/api/".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "core/control/control_state.hpp"
#include "core/http/request.hpp"
#include "platform/tcp/tcp.hpp"
#include "platform/thread/thread.hpp"

namespace zlv::core::http {

inline constexpr std::size_t MAX_HEAD_BYTES = 8192;
inline constexpr std::size_t HEAD_READ_BYTES = 1024;
inline constexpr std::chrono::milliseconds HEAD_DEADLINE{2000};
inline constexpr std::uint32_t SEND_TIMEOUT_MS = 2000;
inline constexpr std::chrono::milliseconds DRAIN_TIME{500};
inline constexpr std::chrono::milliseconds ACCEPT_POLL{10};
inline constexpr std::chrono::milliseconds ACCEPT_RETRY{100};

struct ServerError {
    enum class Kind : std::uint8_t { InvalidInput, InvalidData, Os };
    Kind kind = Kind::Os;
    std::string text;  // the check's text, or the system's message

    const std::string& message() const noexcept { return text; }
};

// How the accept loop takes the next connection; tests put a failing one in its place.
using AcceptFn =
    std::function<std::expected<std::optional<platform::tcp::Socket>, platform::tcp::Error>(
        const platform::tcp::Listener&, std::chrono::nanoseconds)>;

class ControlServer;
// Sets the stop flag and waits for the server thread (also one that has already ended).
void stop_worker(ControlServer& server) noexcept;

// The running server. Releasing it stops the thread (stop_worker) and frees the port.
class ControlServer {
public:
    ControlServer(platform::tcp::Address bound, std::shared_ptr<std::atomic<bool>> stop,
                  platform::thread::Thread thread)
        : bound_(bound), stop_(std::move(stop)), thread_(std::move(thread)) {}
    ControlServer(ControlServer&&) noexcept = default;
    ControlServer& operator=(ControlServer&& other) noexcept {
        if (this != &other) {
            stop_worker(*this);
            bound_ = other.bound_;
            stop_ = std::move(other.stop_);
            thread_ = std::move(other.thread_);
        }
        return *this;
    }
    ~ControlServer() { stop_worker(*this); }

    // The address the listener is bound to, as the system reports it.
    const platform::tcp::Address& address() const noexcept { return bound_; }
    std::uint16_t port() const noexcept { return bound_.port(); }

private:
    friend void stop_worker(ControlServer& server) noexcept;
    platform::tcp::Address bound_;
    std::shared_ptr<std::atomic<bool>> stop_;
    platform::thread::Thread thread_;
};

// Checks the address (loopback only) and the token (32 to 256 bearer-token characters), binds
// and listens, and starts the thread. `accept` replaces the platform's accept (tests only).
std::expected<ControlServer, ServerError> start_control_server(const platform::tcp::Address& bind,
                                                               control::SharedControlState control,
                                                               control::SharedRuntimeStatus status,
                                                               std::optional<std::string> token,
                                                               AcceptFn accept = {});

// What the server thread owns.
struct ServerContext {
    platform::tcp::Listener listener;
    control::SharedControlState control;
    control::SharedRuntimeStatus status;
    std::shared_ptr<std::atomic<bool>> stop;
    std::string token;
    AcceptFn accept;
};

// The body of "zlv-http": accept and serve until the stop flag is set or the listener is gone.
// A shortage (descriptors, buffers, memory, a protocol error) is logged once per kind and
// retried after 100 ms.
void control_server_run(ServerContext context);

// Where a head buffer stands: complete (the head is its first `length` bytes), refused as too
// large (8192 bytes without CR LF CR LF), or waiting for more bytes.
struct HeadScan {
    enum class State : std::uint8_t { NeedMore, Complete, TooLarge };
    State state = State::NeedMore;
    std::size_t length = 0;
};
HeadScan scan_head(std::string_view buffer) noexcept;

// Reading one head, with one deadline for all of it.
struct HeadRead {
    enum class Outcome : std::uint8_t { Complete, TooLarge, Unanswered };
    Outcome outcome = Outcome::Unanswered;
    std::string head;  // Complete: the bytes before the first CR LF CR LF
};
HeadRead read_request_head(const platform::tcp::Socket& connection,
                           std::chrono::steady_clock::time_point start);

// The answer to one complete head: parsing, the Host check, for "/api/" the Origin and bearer
// checks, then one copy of the live figures and the route table.
Answer answer_request(std::string_view head, std::string_view token,
                      control::Guarded<control::RuntimeStatus>& status,
                      control::Guarded<control::ControlState>& control);

// The bytes of one response: status line, Content-Type, Content-Length, Connection: close, body.
std::string build_http_response(std::string_view status, std::string_view content_type,
                                std::string_view body);
// Sends one response, shuts down the sending side, then drains what the client still sends for
// at most 500 ms, so closing does not reset the connection under an answer not yet read.
std::expected<void, platform::tcp::Error> write_http_response(
    const platform::tcp::Socket& connection, std::string_view status, std::string_view content_type,
    std::string_view body);
// 200 OK with the compact JSON text.
std::expected<void, platform::tcp::Error> send_json(const platform::tcp::Socket& connection,
                                                    const json::Value& value);

}  // namespace zlv::core::http
