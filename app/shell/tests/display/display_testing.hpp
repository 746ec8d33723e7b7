// Shared by the shell's programs under a display: one printed line per check, and the page hooks
// of an application whose record and handler the program fills in afterwards.
#pragma once

#include <cstdio>
#include <map>
#include <string>

#include "app/shell/app.hpp"

namespace zlv::app::shell::display_testing {

inline int failures = 0;

inline void check(bool ok, const std::string& what, const std::string& detail = "") {
    std::printf("%s: %s%s%s\n", ok ? "PASS" : "FAIL", what.c_str(), detail.empty() ? "" : " -- ",
                detail.c_str());
    std::fflush(stdout);
    if (!ok) ++failures;
}

// The page's messages go to `*app` once it exists; the page's console is copied to stderr.
inline platform::shell::PageHooks hooks_for(AppContext& context, App*& app) {
    return page_hooks(
        context,
        [&app](const std::string& label, std::string message, platform::shell::Reply reply) {
            on_page_message(*app, label, message, std::move(reply));
        },
        true);
}

// A test script's report('name', 'value') call: kept under its name, answered null.
inline void keep_report(Call& call, std::map<std::string, std::string>& values) {
    const json::Value* name = call.args.find("name");
    const json::Value* value = call.args.find("value");
    if (name && value && name->as_string() && value->as_string())
        values[*name->as_string()] = *value->as_string();
    call.reply.ok(nullptr);
}

}  // namespace zlv::app::shell::display_testing
