// The page's native commands: the table of the 30 names with their arguments and how each runs,
// the argument check, and dispatch_command, which the shell's bridge calls for every message.
//
// Inline and sync commands run on the calling thread (the shell's loop) and answer before
// dispatch_command returns. Async commands run on a pool of worker threads that grows with the
// load, so a slow control request never holds the loop or the next command; the long tasks (the
// GPU power helper, the efficiency test's launch, the update check and the install) have a
// blocking pool of their own.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/daemon/daemon_state.hpp"
#include "app/gpu_power/power.hpp"
#include "app/shell/commands_desktop.hpp"
#include "app/shell/commands_pool.hpp"
#include "common/json.hpp"

namespace zlv::app::shell {

enum class CommandKind : std::uint8_t { inline_body, sync, async };

// The JSON an argument must be. uint: digits only, at most 2^64 - 1; uint32 and int32 likewise
// within 32 bits; number: any JSON number; any: any value, null included.
enum class ArgType : std::uint8_t { any, string, boolean, number, uint, uint32, int32, array };

struct ArgDef {
    std::string_view key;
    ArgType type = ArgType::any;
    bool required = true;  // false: absent or null reads as none
};

struct CommandDef {
    std::string_view name;
    CommandKind kind = CommandKind::async;
    std::span<const ArgDef> args;
    bool blocking = false;  // async on the blocking pool
};

// The 30 commands, in the page's order.
std::span<const CommandDef> command_table();
// Exact, whole and case-sensitive; none for any other name.
const CommandDef* find_command(std::string_view name);

std::string_view kind_name(CommandKind kind);  // "inline", "sync", "async"
std::string_view type_name(ArgType type);      // "string", "uint", ...
std::string_view type_text(ArgType type);      // "a string", "an unsigned integer", ...

// The bridge's texts.
std::string command_not_found_text(std::string_view name);  // "Command {} not found"
std::string missing_key_text(std::string_view name,
                             std::string_view key);  // "command {} missing required key {}"
std::string wrong_type_text(std::string_view name, std::string_view key,
                            ArgType type);  // "command {} key {} must be {}"

// The arguments against the command's row, in its order; the first failure is the text.
std::expected<void, std::string> check_arguments(const CommandDef& def, const json::Value& args);

using CommandResult = std::expected<json::Value, std::string>;
// Called once, from the loop's thread or a pool thread: the value, or the rejection's text.
using CommandReply = std::move_only_function<void(CommandResult)>;

struct CommandCall {
    std::string name;
    json::Value args;  // an object; anything else counts as one without members
    std::string window_label;
    CommandReply reply;  // left untouched when the name is unknown
};

// What daemon_start hands to the service's start.
struct StartRequest {
    std::string wallet;
    std::string worker;
    std::string pool;
    std::optional<std::string> target_mode;  // none: absent or null
};

// The program's parts the commands reach. The program entry fills every field; tests replace
// what they look at.
struct CommandServices {
    daemon::DaemonState* daemon = nullptr;  // none: a service of the commands' own, never started
    CommandShell* shell =
        nullptr;  // none: the window commands fail with "the main window is missing"

    std::function<json::Value()> ui_load;
    std::function<std::expected<json::Value, std::string>(const json::Value& patch)> ui_save;

    // The service start of this process, or the hand-over to another copy; default: the
    // stand-in below.
    std::function<CommandResult(daemon::DaemonState&, const StartRequest&)> start_mining_service;
    // The runtime files and the device catalog, after the control server is up; default: none.
    std::function<std::expected<void, std::string>(daemon::DaemonState&)> write_runtime_files;

    std::string dev_fee_wallet;             // the built-in developer-fee wallet
    std::vector<std::string> program_args;  // the program's name first

    std::function<LogFolder()> log_folder;  // default: the state directory's
    OpenFolder open_folder;                 // default: the desktop's file manager
    std::function<OsFacts()> os_facts;      // default: read_os_facts()

    // How "gpu_power_apply" starts the elevated helper; default: this program through pkexec.
    gpu_power::PowerApplyOptions power_apply;

    std::function<CommandResult()> update_check;  // default: the updater's
    std::function<CommandResult()>
        update_install;  // default: the updater's over this service and shell
};

// The service start until the service's own start is wired in: an existing session answers
// {"running": true} (or "mining is still stopping..."); an attached window hands the start to
// the other copy; the target mode is checked; the start here fails with "this build cannot start
// mining in this window".
CommandResult start_mining_service_stand_in(daemon::DaemonState& state,
                                            const StartRequest& request);

class Commands {
public:
    explicit Commands(CommandServices services);
    Commands(const Commands&) = delete;
    Commands& operator=(const Commands&) = delete;
    ~Commands();  // waits for the running commands

private:
    std::unique_ptr<daemon::DaemonState> own_daemon_;  // when none is given

public:
    CommandServices services;
    TaskPool workers{"zlv-ipc"};
    TaskPool blocking{"zlv-blocking"};
};

// False, with the call untouched, for a name not in the table: the bridge then rejects the call
// with command_not_found_text. True when the call was taken: answered now (inline, sync) or from
// a pool thread later (async).
bool dispatch_command(Commands& commands, CommandCall& call);

}  // namespace zlv::app::shell
