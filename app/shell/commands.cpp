/*
 * Answers the commands a page sends by name: dispatch_command finds the name in ROWS, has the
 * arguments checked and runs the row's body. Inline and sync bodies answer before dispatch_command
 * returns, while async ones are handed to one of two task pools; the reply receives the body's
 * value or an error text. Bodies reach the rest of the program through the services in Commands,
 * several of which the constructor fills with defaults when the caller leaves them empty. The
 * public definitions are copied from the same table in the same order.
 */
#include "app/shell/commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>

#include "app/gpu_power/power.hpp"
#include "app/gpu_power/telemetry.hpp"
#include "app/shell/commands_bodies.hpp"
#include "app/updater/commands.hpp"
#include "app/updater/install.hpp"
#include "platform/open/open.hpp"

namespace zlv::app::shell {

namespace {

using bodies::Body;
using bodies::Invocation;

constexpr std::string_view NO_SHELL = "the desktop shell is not running";
constexpr std::string_view NOT_IN_BUILD = "not available in this build";

// A missing loader is answered with success and a default value, whereas ui_save rejects when it
// has no saver.
CommandResult ui_load(Commands& c, const Invocation&) {
    if (!c.services.ui_load) return json::Value();
    return c.services.ui_load();
}

CommandResult ui_save(Commands& c, const Invocation& in) {
    if (!c.services.ui_save)
        return std::unexpected(std::string("the settings cannot be saved in this build"));
    // The pointer is not null here, because check_arguments has already refused a call without
    // "patch". A patch whose value is null does get through, since its type is any.
    return c.services.ui_save(*in.args.find("patch"));
}

CommandResult dev_fee_wallet(Commands& c, const Invocation&) { return c.services.dev_fee_wallet; }

CommandResult log_folder_path(Commands& c, const Invocation&) {
    return path_text(c.services.log_folder().path);
}

CommandResult open_log_folder_body(Commands& c, const Invocation&) {
    auto shown = open_log_folder(c.services.log_folder(), c.services.open_folder);
    if (!shown) return std::unexpected(std::move(shown.error()));
    return std::move(*shown);
}

CommandResult support_info_body(Commands& c, const Invocation&) {
    return support_info(c.services.os_facts());
}

// The answer of a task posted to the loop; a task the loop drops unrun answers NO_SHELL.
struct LoopAnswer {
    std::mutex mutex;
    std::condition_variable done;
    // Empty until the first answer arrives; wait sleeps on exactly this.
    std::optional<std::expected<void, std::string>> result;

    // The first answer wins. A task that ran has set its own outcome before its guard is
    // destroyed, so the guard's NO_SHELL is then ignored.
    void set(std::expected<void, std::string> r) {
        std::lock_guard lock(mutex);
        if (!result) result = std::move(r);
        done.notify_all();
    }
    // The predicate also covers an answer set before the wait began. The result is moved out, so a
    // LoopAnswer serves one waiter only.
    std::expected<void, std::string> wait() {
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return result.has_value(); });
        return std::move(*result);
    }
};
struct AnswerIfDropped {
    std::shared_ptr<LoopAnswer> answer;
    // Runs when the last reference to the guard goes, whether the task has run or was discarded in
    // the queue, so the waiter is woken in both cases.
    ~AnswerIfDropped() { answer->set(std::unexpected(std::string(NO_SHELL))); }
};

// Must not run on the loop's own thread: it would wait there for a task that only this thread can
// run. The async row in the table keeps it on a worker.
CommandResult open_panel(Commands& c, const Invocation& in) {
    const std::string panel = bodies::text_arg(in, "panel");
    const std::string title = bodies::text_arg(in, "title");
    const double width = bodies::number_arg(in, "width");
    const double height = bodies::number_arg(in, "height");
    // Checked before the shell, so an unknown section is reported as such even when no shell is
    // there.
    if (!valid_panel_id(panel)) return std::unexpected(fmt::format("unknown section {}", panel));
    CommandShell* shell = c.services.shell;
    if (!shell) return std::unexpected(std::string(NO_SHELL));
    // Windows live on the loop's thread: the look-up and the creation go there as one task, and
    // this worker waits for it.
    auto answer = std::make_shared<LoopAnswer>();
    // Shared rather than held by value, so that copies of the task have one guard between them and
    // copying or destroying one of them does not answer early.
    auto guard = std::make_shared<AnswerIfDropped>(answer);
    const bool posted = shell->post([shell, answer, guard, panel, title, width, height] {
        answer->set(open_panel_on_loop(*shell, panel, title, width, height));
    });
    // This worker has to give up its own reference before waiting. Otherwise the guard would live
    // as long as the wait, and a task dropped unrun would leave the worker blocked for good.
    guard.reset();
    if (!posted) return std::unexpected(std::string(NO_SHELL));
    if (auto opened = answer->wait(); !opened) return std::unexpected(std::move(opened.error()));
    return json::Value();
}

// As an inline command it calls the shell directly on the dispatching thread, without the detour
// through post that open_panel takes.
CommandResult minimize_to_tray_body(Commands& c, const Invocation&) {
    if (!c.services.shell) return std::unexpected(std::string("the main window is missing"));
    if (auto done = minimize_to_tray(*c.services.shell); !done)
        return std::unexpected(std::move(done.error()));
    return json::Value();
}

CommandResult update_launch_state(Commands& c, const Invocation&) {
    return updater::update_launch_state_command(c.services.program_args);
}

// ---- GPU power ----
// NVML is loaded afresh by each call; the apply runs on the blocking pool, where it waits for the
// administrator prompt and the helper.
CommandResult gpu_telemetry(Commands&, const Invocation&) {
    return gpu_power::gpu_telemetry_reply();
}
CommandResult gpu_power_state(Commands&, const Invocation&) {
    return gpu_power::gpu_power_state_reply();
}
CommandResult gpu_power_apply(Commands& c, const Invocation& in) {
    // Caught here and not left to run_body, so the page reads "GPU power helper failed: ..." in
    // place of the general "command gpu_power_apply failed: ...".
    try {
        auto reply =
            gpu_power::gpu_power_apply_reply(*in.args.find("requests"), c.services.power_apply);
        if (!reply) return std::unexpected(reply.error().message());
        return std::move(*reply);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("GPU power helper failed: {}", e.what()));
    }
}
// ---- end of GPU power ----

// Until the efficiency test is part of the program, its commands say so.
CommandResult gpu_not_in_build(Commands&, const Invocation&) {
    return std::unexpected(std::string(NOT_IN_BUILD));
}
// Success with a default-constructed value, not a rejection, so a page can ask for the status
// without handling an error.
CommandResult gpu_tune_status(Commands&, const Invocation&) { return CommandResult(std::in_place); }
CommandResult gpu_tune_cancel(Commands&, const Invocation&) {
    return std::unexpected(std::string("no efficiency test is running"));
}

CommandResult update_check(Commands& c, const Invocation&) { return c.services.update_check(); }
CommandResult update_install(Commands& c, const Invocation&) { return c.services.update_install(); }

// The install's view of this process's service and of the shell.
class ServiceForInstall final : public updater::MiningService {
public:
    explicit ServiceForInstall(daemon::DaemonState& state) : state_(state) {}
    bool running() override {
        daemon::service_is_running(state_);
        // The answer is whether a session is held after the call above, whose own result is not
        // used.
        return state_.session.lock()->has_value();
    }
    // The interface returns nothing, so the outcome of the stop is dropped here; running() is the
    // way to see whether a session remains.
    void stop() override { (void)daemon::stop_mining_service(state_); }

private:
    // Only a reference: the state has to outlive this object, which the default update_install
    // creates for a single call.
    daemon::DaemonState& state_;
};

// Passes the install's exit steps straight to the shell and keeps no state of its own besides the
// reference.
class ShellForInstall final : public updater::ShellExit {
public:
    explicit ShellForInstall(CommandShell& shell) : shell_(shell) {}
    void start_exit_watchdog() override { shell_.start_exit_watchdog(); }
    bool request_exit(int code) override { return shell_.request_exit(code); }
    void cleanup_and_exit(int code) override { shell_.cleanup_and_exit(code); }

private:
    CommandShell& shell_;
};

// In these tables the last field tells whether the key is required. check_arguments reads them in
// order, so the order decides which problem is reported first.
constexpr ArgDef PATCH[] = {{"patch", ArgType::any, true}};
constexpr ArgDef TAIL[] = {{"tail", ArgType::uint, true}};
constexpr ArgDef SINCE[] = {{"since", ArgType::uint, true}};
constexpr ArgDef DAEMON_START[] = {{"wallet", ArgType::string, true},
                                   {"worker", ArgType::string, true},
                                   {"pool", ArgType::string, true},
                                   {"targetMode", ArgType::string, false}};
constexpr ArgDef SET_GPU_PAUSED[] = {{"stableId", ArgType::string, true},
                                     {"paused", ArgType::boolean, true}};
constexpr ArgDef OPEN_PANEL[] = {{"panel", ArgType::string, true},
                                 {"title", ArgType::string, true},
                                 {"width", ArgType::number, true},
                                 {"height", ArgType::number, true}};
constexpr ArgDef POWER_APPLY[] = {{"requests", ArgType::array, true}};
constexpr ArgDef TUNE_START[] = {{"uuid", ArgType::string, true},
                                 {"minerKey", ArgType::string, true},
                                 {"restoreCapMhz", ArgType::uint32, false},
                                 {"restoreOffsetMhz", ArgType::int32, false},
                                 {"offsetCapMhz", ArgType::uint32, false}};

constexpr auto INLINE = CommandKind::inline_body;
constexpr auto SYNC = CommandKind::sync;
constexpr auto ASYNC = CommandKind::async;

struct Row {
    CommandDef def;
    Body body;
};

// The one list of commands: lookup, argument checks and the public definitions all start from it.
// The optional fourth field of a definition is its blocking flag, which sends an async command to
// the blocking pool instead of the workers; it has no effect on inline and sync rows.
const Row ROWS[] = {
    {{"ui_load", INLINE, {}}, ui_load},
    {{"ui_save", SYNC, PATCH}, ui_save},
    {{"api_state", ASYNC, {}}, bodies::api_state},
    {{"api_devices", ASYNC, {}}, bodies::api_devices},
    {{"api_logs", ASYNC, TAIL}, bodies::api_logs},
    {{"api_events", ASYNC, SINCE}, bodies::api_events},
    {{"api_metrics", ASYNC, {}}, bodies::api_metrics},
    {{"mining_start", ASYNC, {}}, bodies::mining_start},
    {{"mining_stop", ASYNC, {}}, bodies::mining_stop},
    {{"daemon_running", ASYNC, {}}, bodies::daemon_running},
    {{"daemon_stop", ASYNC, {}}, bodies::daemon_stop},
    {{"daemon_start", ASYNC, DAEMON_START}, bodies::daemon_start},
    {{"control_start", ASYNC, {}}, bodies::control_start},
    {{"set_gpu_paused", SYNC, SET_GPU_PAUSED}, bodies::set_gpu_paused},
    {{"control_url", INLINE, {}}, bodies::control_url},
    {{"dev_fee_wallet", INLINE, {}}, dev_fee_wallet},
    {{"log_folder_path", INLINE, {}}, log_folder_path},
    {{"open_log_folder", SYNC, {}}, open_log_folder_body},
    {{"support_info", SYNC, {}}, support_info_body},
    {{"open_panel", ASYNC, OPEN_PANEL}, open_panel},
    {{"minimize_to_tray", INLINE, {}}, minimize_to_tray_body},
    {{"update_launch_state", INLINE, {}}, update_launch_state},
    {{"gpu_telemetry", ASYNC, {}}, gpu_telemetry},
    {{"gpu_power_state", ASYNC, {}}, gpu_power_state},
    {{"gpu_power_apply", ASYNC, POWER_APPLY, true}, gpu_power_apply},
    {{"gpu_tune_start", ASYNC, TUNE_START, true}, gpu_not_in_build},
    {{"gpu_tune_status", SYNC, {}}, gpu_tune_status},
    {{"gpu_tune_cancel", SYNC, {}}, gpu_tune_cancel},
    {{"update_check", ASYNC, {}, true}, update_check},
    {{"update_install", ASYNC, {}, true}, update_install},
};
constexpr std::size_t COMMAND_COUNT = 30;
// Adding or removing a row fails to compile until the count is changed with it.
static_assert(std::size(ROWS) == COMMAND_COUNT);

// Built on first use and never changed afterwards, so pointers into it stay valid. It must keep
// the order of ROWS, because find_command uses a row's position as its index here.
const std::vector<CommandDef>& definitions() {
    static const std::vector<CommandDef> all = [] {
        std::vector<CommandDef> v;
        for (const Row& r : ROWS) v.push_back(r.def);
        return v;
    }();
    return all;
}

// Takes the first match, so a second row with the same name would never be reached.
const Row* find_row(std::string_view name) {
    for (const Row& r : ROWS)
        if (r.def.name == name) return &r;
    return nullptr;
}

bool fits(const json::Value& v, ArgType type) {
    switch (type) {
        case ArgType::any: return true;
        case ArgType::string: return v.is_string();
        case ArgType::boolean: return v.is_bool();
        case ArgType::number: return v.is_number();
        case ArgType::uint: return v.as_u64().has_value();
        // The value must first be an unsigned integer and then fit 32 bits: 4294967295 passes,
        // 4294967296 is refused.
        case ArgType::uint32: {
            auto n = v.as_u64();
            return n && *n <= std::numeric_limits<std::uint32_t>::max();
        }
        // Both ends count: -2147483648 and 2147483647 pass, one step beyond either is refused.
        case ArgType::int32: {
            auto n = v.as_i64();
            return n && *n >= std::numeric_limits<std::int32_t>::min() &&
                   *n <= std::numeric_limits<std::int32_t>::max();
        }
        case ArgType::array: return v.is_array();
    }
    return false;
}

// Arguments that are not an object count as an empty one. A command without required keys then
// still runs, and one with them reports its first required key as missing. The empty object is
// static because a reference to it is returned.
const json::Object& members_of(const json::Value& args) {
    static const json::Object none;
    const json::Object* o = args.as_object();
    return o ? *o : none;
}

// Runs a body to its answer; whatever escapes it becomes the rejection, never a lost reply.
CommandResult run_body(Commands& c, const Row& row, const json::Value& args,
                       std::string_view label) {
    // Has to come before the body, since bodies such as ui_save dereference the looked-up argument
    // without testing it.
    if (auto checked = check_arguments(row.def, args); !checked)
        return std::unexpected(std::move(checked.error()));
    try {
        return row.body(c, Invocation{members_of(args), label});
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("command {} failed: {}", row.def.name, e.what()));
    }
}

}  // namespace

std::span<const CommandDef> command_table() { return definitions(); }

const CommandDef* find_command(std::string_view name) {
    const Row* r = find_row(name);
    if (!r) return nullptr;
    // The distance from the start of ROWS is the index: "ui_save" is the second row, so it yields
    // definitions()[1].
    return &definitions()[static_cast<std::size_t>(r - ROWS)];
}

std::string_view kind_name(CommandKind kind) {
    switch (kind) {
        case CommandKind::inline_body: return "inline";
        case CommandKind::sync: return "sync";
        case CommandKind::async: return "async";
    }
    return "";
}

std::string_view type_name(ArgType type) {
    switch (type) {
        case ArgType::any: return "any";
        case ArgType::string: return "string";
        case ArgType::boolean: return "boolean";
        case ArgType::number: return "number";
        case ArgType::uint: return "uint";
        case ArgType::uint32: return "uint32";
        case ArgType::int32: return "int32";
        case ArgType::array: return "array";
    }
    return "";
}

// Worded to follow "must be" in wrong_type_text, as in "command api_logs key tail must be an
// unsigned integer"; type_name gives the bare one-word name instead.
std::string_view type_text(ArgType type) {
    switch (type) {
        case ArgType::any: return "any JSON value";
        case ArgType::string: return "a string";
        case ArgType::boolean: return "a boolean";
        case ArgType::number: return "a number";
        case ArgType::uint: return "an unsigned integer";
        case ArgType::uint32: return "an unsigned 32-bit integer";
        case ArgType::int32: return "a signed 32-bit integer";
        case ArgType::array: return "an array";
    }
    return "";
}

std::string command_not_found_text(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

std::string missing_key_text(std::string_view name, std::string_view key) {
    return fmt::format("command {} missing required key {}", name, key);
}

std::string wrong_type_text(std::string_view name, std::string_view key, ArgType type) {
    return fmt::format("command {} key {} must be {}", name, key, type_text(type));
}

// Stops at the first problem in the declared order. Keys the definition does not name are not
// looked at and cause no error.
std::expected<void, std::string> check_arguments(const CommandDef& def, const json::Value& args) {
    const json::Object& members = members_of(args);
    for (const ArgDef& a : def.args) {
        const json::Value* v = members.find(a.key);
        // For an optional key, null means the same as absent. For a required key null goes on to
        // fits, where a string key is refused as the wrong type and a key of type any accepts it.
        if (!a.required && (!v || v->is_null())) continue;
        if (!v) return std::unexpected(missing_key_text(def.name, a.key));
        if (!fits(*v, a.type)) return std::unexpected(wrong_type_text(def.name, a.key, a.type));
    }
    return {};
}

// Used when the caller supplies no start_mining_service. It answers with success if this process
// already holds a session or if another copy can be attached and started; otherwise it ends in an
// error, after checking the target mode.
CommandResult start_mining_service_stand_in(daemon::DaemonState& state,
                                            const StartRequest& request) {
    daemon::service_is_running(state);
    auto existing = daemon::existing_session(state);
    if (!existing) return std::unexpected(std::move(existing.error()));
    // A session in this process makes a repeated start a success without starting anything, and
    // the other copy is not tried.
    if (*existing) return json::Value(json::Object{{"running", true}});
    auto attached = daemon::attach_control(state);
    if (!attached) return std::unexpected(std::move(attached.error()));
    if (*attached) {
        auto other = daemon::start_in_other_copy(state);
        if (!other) return std::unexpected(std::move(other.error()));
        return json::Value(
            json::Object{{"running", true}, {"external", true}, {"state", std::move(*other)}});
    }
    // An absent mode and an empty one both pass the check. A mode such as "turbo" gets
    // "configuration: unknown target mode turbo" in place of the general refusal below.
    const std::string mode = request.target_mode.value_or("");
    if (!mode.empty() && mode != "scaled" && mode != "direct")
        return std::unexpected(fmt::format("configuration: unknown target mode {}", mode));
    return std::unexpected(std::string("this build cannot start mining in this window"));
}

Commands::Commands(CommandServices s) : services(std::move(s)) {
    // A state is created only when the caller passes none, and Commands then owns it. A state
    // passed in stays the caller's and has to outlive this object.
    if (!services.daemon) {
        own_daemon_ = std::make_unique<daemon::DaemonState>();
        services.daemon = own_daemon_.get();
    }
    if (!services.start_mining_service)
        services.start_mining_service = start_mining_service_stand_in;
    if (!services.log_folder) services.log_folder = [] { return shell::log_folder(); };
    if (!services.open_folder)
        services.open_folder =
            [](const std::filesystem::path& folder) -> std::expected<void, OpenFolderError> {
            auto opened = platform::open::open_folder(folder);
            if (!opened)
                return std::unexpected(OpenFolderError{opened.error().code, opened.error().text});
            return {};
        };
    if (!services.os_facts) services.os_facts = [] { return read_os_facts(); };
    if (!services.update_check)
        services.update_check = [] { return updater::update_check_command(); };
    if (!services.update_install)
        services.update_install = [this]() -> CommandResult {
            if (!services.shell || !services.daemon) return std::unexpected(std::string(NO_SHELL));
            ServiceForInstall service(*services.daemon);
            ShellForInstall shell(*services.shell);
            return updater::update_install_command(service, shell);
        };
}

Commands::~Commands() = default;

// False means the name is unknown; the reply is then still in the call, for the caller to answer.
// True means the reply has been taken over, even when a pool refuses the task.
bool dispatch_command(Commands& commands, CommandCall& call) {
    const Row* row = find_row(call.name);
    if (!row) return false;
    CommandReply reply = std::move(call.reply);
    if (row->def.kind != CommandKind::async) {
        // Inline and sync are treated alike here: the body runs on the calling thread and the
        // reply is made before the return.
        reply(run_body(commands, *row, call.args, call.window_label));
        return true;
    }
    // The reply is shared with the task so that a task the pool cannot take is still answered.
    auto shared_reply = std::make_shared<CommandReply>(std::move(reply));
    TaskPool& pool = row->def.blocking ? commands.blocking : commands.workers;
    // Arguments and label are moved into the task because the call belongs to the caller and may
    // be gone when the task runs. The row is static, but commands is held by reference and must
    // outlive the queued tasks.
    auto submitted = pool.submit([&commands, row, shared_reply, args = std::move(call.args),
                                  label = std::move(call.window_label)]() mutable {
        (*shared_reply)(run_body(commands, *row, args, label));
    });
    // The refused task may have taken its captures with it; the shared reply is still held here
    // and carries the pool's error to the page.
    if (!submitted) (*shared_reply)(std::unexpected(std::move(submitted.error())));
    return true;
}

}  // namespace zlv::app::shell
