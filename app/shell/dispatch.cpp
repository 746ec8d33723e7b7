#include "app/shell/dispatch.hpp"

namespace zlv::app::shell {

std::string ok_text(const json::Value& value) {
    return json::write_compact(json::Object{{"ok", value}}, json::KeyOrder::sorted);
}

std::string err_text(std::string_view text) {
    return json::write_compact(json::Object{{"err", json::Value(text)}}, json::KeyOrder::sorted);
}

bool CallReply::ok(const json::Value& value) { return reply_.send(ok_text(value)); }
bool CallReply::err(std::string_view text) { return reply_.send(err_text(text)); }

}  // namespace zlv::app::shell
