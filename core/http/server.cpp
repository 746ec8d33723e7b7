#include "core/http/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <span>
#include <thread>

#include "core/http/routes.hpp"

namespace zlv::core::http {

namespace tcp = platform::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t MIN_TOKEN = 32;
constexpr std::size_t MAX_TOKEN = 256;

bool bearer_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}

bool token_ok(std::string_view t) {
    return t.size() >= MIN_TOKEN && t.size() <= MAX_TOKEN &&
           std::all_of(t.begin(), t.end(), bearer_char);
}

// Whole milliseconds, rounded up; a positive duration never becomes 0 ("for ever" to the system).
std::uint32_t ceil_ms(Clock::duration left) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 1, INT32_MAX));
}

void serve_connection(const tcp::Socket& connection, ServerContext& ctx) {
    const auto start = Clock::now();
    if (!tcp::set_send_timeout(connection, SEND_TIMEOUT_MS)) return;
    HeadRead head = read_request_head(connection, start);
    switch (head.outcome) {
        case HeadRead::Outcome::Unanswered: return;
        case HeadRead::Outcome::TooLarge: {
            const Answer a =
                error_answer("431 Request Header Fields Too Large", "request headers too large");
            (void)write_http_response(connection, a.status, a.content_type, a.body);
            return;
        }
        case HeadRead::Outcome::Complete: {
            const Answer a = answer_request(head.head, ctx.token, *ctx.status, *ctx.control);
            (void)write_http_response(connection, a.status, a.content_type, a.body);
            return;
        }
    }
}

}  // namespace

void stop_worker(ControlServer& server) noexcept {
    if (server.stop_) server.stop_->store(true);
    server.thread_.join();  // nothing when it was joined already
}

std::expected<ControlServer, ServerError> start_control_server(const tcp::Address& bind,
                                                               control::SharedControlState control,
                                                               control::SharedRuntimeStatus status,
                                                               std::optional<std::string> token,
                                                               AcceptFn accept) {
    using K = ServerError::Kind;
    if (!tcp::is_loopback(bind)) {
        return std::unexpected(
            ServerError{K::InvalidInput, "the control server must bind to a loopback address"});
    }
    if (!token)
        return std::unexpected(ServerError{K::InvalidInput, "a control bearer token is required"});
    if (!token_ok(*token)) {
        return std::unexpected(ServerError{
            K::InvalidData, "control-token must contain 32 to 256 ASCII bearer-token characters"});
    }
    auto listener = tcp::listen_loopback(bind);
    if (!listener) return std::unexpected(ServerError{K::Os, listener.error().text});
    const tcp::Address bound = listener->address();
    auto stop = control::new_stop_flag();
    if (!accept)
        accept = [](const tcp::Listener& l, std::chrono::nanoseconds t) {
            return tcp::accept(l, t);
        };
    ServerContext ctx{std::move(*listener), std::move(control), std::move(status), stop,
                      std::move(*token),    std::move(accept)};
    // The thread's body must be copyable; the context it owns is not.
    auto owned = std::make_shared<ServerContext>(std::move(ctx));
    auto thread = platform::thread::start("zlv-http", {}, [owned] {
        try {
            control_server_run(std::move(*owned));
        } catch (...) {  // an unexpected failure ends the thread, never the process
        }
    });
    if (!thread) return std::unexpected(ServerError{K::Os, thread.error()});
    return ControlServer(bound, std::move(stop), std::move(*thread));
}

void control_server_run(ServerContext ctx) {
    std::set<int> logged;  // error numbers already written to the log
    while (!ctx.stop->load()) {
        auto next = ctx.accept(ctx.listener, ACCEPT_POLL);
        if (!next) {
            const tcp::Error& e = next.error();
            if (e.kind == tcp::ErrorKind::would_block) continue;
            if (tcp::listener_unusable(e)) {
                control::push_log(ctx.control->lock(),
                                  fmt::format("control server stopped: accept failed: {}", e.text));
                break;
            }
            if (logged.insert(e.code).second) {
                control::push_log(
                    ctx.control->lock(),
                    fmt::format("control server: accept failed: {}; retrying", e.text));
            }
            std::this_thread::sleep_for(ACCEPT_RETRY);
            continue;
        }
        if (!*next) continue;
        const tcp::Socket connection = std::move(**next);
        serve_connection(connection, ctx);
    }
}

HeadRead read_request_head(const tcp::Socket& connection, Clock::time_point start) {
    HeadRead r;
    std::string buf;
    buf.reserve(MAX_HEAD_BYTES);
    std::uint8_t chunk[HEAD_READ_BYTES];
    const auto deadline = start + HEAD_DEADLINE;
    for (;;) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return r;
        if (!tcp::set_receive_timeout(connection, ceil_ms(left))) return r;
        const std::size_t want = std::min(HEAD_READ_BYTES, MAX_HEAD_BYTES - buf.size());
        auto n = tcp::receive(connection, std::span(chunk, want));
        if (!n || *n == 0) return r;  // time-out, error or closed stream: no answer
        buf.append(reinterpret_cast<const char*>(chunk), *n);
        const HeadScan scan = scan_head(buf);
        if (scan.state == HeadScan::State::Complete) {
            buf.resize(scan.length);
            r.outcome = HeadRead::Outcome::Complete;
            r.head = std::move(buf);
            return r;
        }
        if (scan.state == HeadScan::State::TooLarge) {
            r.outcome = HeadRead::Outcome::TooLarge;
            return r;
        }
    }
}

HeadScan scan_head(std::string_view buffer) noexcept {
    // The whole buffer is searched each time: the blank line may straddle two reads.
    if (buffer.size() >= 4) {
        if (const auto end = buffer.find("\r\n\r\n"); end != std::string_view::npos) {
            return HeadScan{HeadScan::State::Complete, end};
        }
    }
    if (buffer.size() >= MAX_HEAD_BYTES) return HeadScan{HeadScan::State::TooLarge, 0};
    return HeadScan{};
}

Answer answer_request(std::string_view head, std::string_view token,
                      control::Guarded<control::RuntimeStatus>& status,
                      control::Guarded<control::ControlState>& control) {
    auto request = parse_request_head(head);
    if (!request) return std::move(request.error());
    if (!check_loopback_host(request->headers))
        return error_answer("403 Forbidden", "loopback Host required");
    const auto [path, query] = split_target_query(request->target);
    if (path.starts_with("/api/")) {
        if (has_origin_header(request->headers)) {
            return error_answer("403 Forbidden", "browser-origin control requests are not allowed");
        }
        if (!check_bearer_token(request->headers, token)) {
            return error_answer("401 Unauthorized", "missing or invalid bearer token");
        }
    }
    const control::RuntimeStatus copy = control::snapshot_status(status);
    return route_request(request->method, path, query, copy, control);
}

std::string build_http_response(std::string_view status, std::string_view content_type,
                                std::string_view body) {
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        status, content_type, body.size(), body);
}

std::expected<void, tcp::Error> write_http_response(const tcp::Socket& connection,
                                                    std::string_view status,
                                                    std::string_view content_type,
                                                    std::string_view body) {
    if (auto sent = tcp::send_all(connection, build_http_response(status, content_type, body));
        !sent) {
        return std::unexpected(sent.error());
    }
    if (!tcp::shutdown_send(connection)) return {};
    // Read what the client still sends (the rest of a refused head, say) until it closes, so the
    // close that follows does not reset the connection before the client has read the answer.
    const auto end = Clock::now() + DRAIN_TIME;
    std::uint8_t sink[4096];
    for (;;) {
        const auto left = end - Clock::now();
        if (left <= Clock::duration::zero()) break;
        if (!tcp::set_receive_timeout(connection, ceil_ms(left))) break;
        auto n = tcp::receive(connection, sink);
        if (!n || *n == 0) break;
    }
    return {};
}

std::expected<void, tcp::Error> send_json(const tcp::Socket& connection, const json::Value& value) {
    return write_http_response(connection, "200 OK", "application/json",
                               json::write_compact(value));
}

}  // namespace zlv::core::http
