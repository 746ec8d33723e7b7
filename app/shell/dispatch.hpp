// The program's command handler behind the page's bridge: a call (name, arguments, the window's
// label, the reply) is answered by the handler or left to the bridge, which then answers
// "Command {} not found".
#pragma once

#include <functional>
#include <string>

#include "common/json.hpp"
#include "platform/shell/shell.hpp"

namespace zlv::app::shell {

// One answer to one call, from any thread, once: a JSON value or a plain text.
class CallReply {
public:
    CallReply() = default;
    explicit CallReply(platform::shell::Reply reply) : reply_(std::move(reply)) {}
    bool ok(const json::Value& value);
    bool err(std::string_view text);

private:
    platform::shell::Reply reply_;
};

// The bridge's reply texts, which the page's script turns into a resolved or rejected promise.
std::string ok_text(const json::Value& value);
std::string err_text(std::string_view text);

struct Call {
    std::string name;
    json::Value args;  // an object; a command without arguments ignores it
    std::string window_label;
    CallReply reply;
};

// True when the handler took the call (answered now, or later from another thread).
using Dispatch = std::function<bool(Call& call)>;

}  // namespace zlv::app::shell
