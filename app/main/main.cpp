// ZolvaMiner: the helper modes, else the desktop program with its window, tray and page around
// the miner service of this process.
#include <cstdio>
#include <string>
#include <vector>

#include "app/daemon/built_in/built_in_files.hpp"
#include "app/daemon/control_server.hpp"
#include "app/daemon/daemon_state.hpp"
#include "app/daemon/service_start.hpp"
#include "app/gpu_power/power.hpp"
#include "app/gpu_power/tune/run.hpp"
#include "app/main/entry.hpp"
#include "app/main/page_files.hpp"
#include "app/main/page_files_meta.hpp"
#include "app/shell/app.hpp"
#include "app/shell/commands.hpp"
#include "app/shell/commands_shell.hpp"
#include "app/updater/after_update.hpp"
#include "core/control/control_state.hpp"
#include "fee/dev_wallet.hpp"
#include "gpu/pack_load.hpp"
#include "platform/env/env.hpp"
#include "platform/nvml/nvml.hpp"
#include "platform/shell/process.hpp"
#include "platform/thread/thread.hpp"

namespace {

constexpr std::size_t RECORD_STACK_BYTES = 8u << 20;

// What the page's commands reach in this program. The window commands get the shell once the
// App around it exists.
zlv::app::shell::CommandServices command_services(zlv::app::daemon::DaemonState& daemon,
                                                  zlv::app::shell::UiStore store,
                                                  std::vector<std::string> args) {
    using namespace zlv;
    app::shell::CommandServices services;
    services.daemon = &daemon;
    app::shell::serve_ui_settings(services, std::move(store));
    services.program_args = std::move(args);
    services.dev_fee_wallet = std::string(fee::DEV_FEE_WALLET);
    services.write_runtime_files =
        [](app::daemon::DaemonState& state) -> std::expected<void, std::string> {
        auto written = app::daemon::write_runtime_files(state);
        if (!written) return std::unexpected(std::move(written.error()));
        return {};
    };
    services.start_mining_service = [](app::daemon::DaemonState& state,
                                       const app::shell::StartRequest& r) {
        return app::daemon::start_mining_service(state, r.wallet, r.worker, r.pool,
                                                 r.target_mode);
    };
    return services;
}

#ifdef ZLV_DEMO
// The demo build's GPU: the fake NVML with one emulated GPU in place of the driver's library
// (a scenario in ZLV_FAKE_NVML is kept), which the emulated pack in its runtime files serves.
void use_demo_gpu() {
    using namespace zlv;
    if (!platform::env::get("ZLV_FAKE_NVML")) platform::env::set("ZLV_FAKE_NVML", ZLV_DEMO_NVML_SCENARIO);
    platform::nvml::set_library_for_tests(ZLV_DEMO_NVML_LIBRARY);
}
#endif

int run(int argc, char** argv) {
    using namespace zlv;
    // First, before any thread: the environment of a threaded process must not change.
    gpu::pin_cuda_device_order();
#ifdef ZLV_DEMO
    use_demo_gpu();
#endif

    std::vector<std::string> args(argv, argv + argc);
    app::main::HelperEntries helpers = app::main::default_helper_entries();
    helpers.power_helper = [](std::string_view request_hex, std::string_view result_path) {
        const std::string rest[] = {std::string(request_hex), std::string(result_path)};
        return gpu_power::run_power_helper(rest);
    };
    helpers.tuner_helper = [](std::span<const std::string> a) {
        return gpu_power::tune::run_tuner_helper(a);
    };
    helpers.after_update = [](std::span<const std::string> a) {
        app::updater::after_update_step(a);
    };
    if (auto status = app::main::run_helper_modes(args, helpers)) return *status;

    // The in-process service with its shared records, its control server and the runtime files
    // this program carries; the shell starts it and stops it on the way out.
    app::daemon::DaemonState daemon(app::daemon::loopback_control_server());
    daemon.settings.runtime_files = &app::daemon::built_in_runtime_files();
#ifdef ZLV_DEMO
    daemon.settings.matrix_rows = ZLV_DEMO_MATRIX_ROWS;
    daemon.settings.matrix_cols = ZLV_DEMO_MATRIX_COLS;
    daemon.settings.batch_tiles = ZLV_DEMO_BATCH_TILES;
#endif
    app::shell::MiningService service{
        [&daemon](std::chrono::milliseconds deadline) {
            return app::daemon::stop_mining_service(daemon, deadline);
        },
        [&daemon] {
            app::daemon::service_is_running(daemon);
            return daemon.session.lock()->has_value();
        },
    };

    std::optional<std::expected<app::shell::AppContext, std::string>> built;
    auto spawned =
        platform::thread::start("zlv-app-context", {.stack_bytes = RECORD_STACK_BYTES}, [&] {
            auto assets = app::shell::embedded_assets(
                app::main::page::all_files(),
                std::string_view(reinterpret_cast<const char*>(
                                     app::main::page::meta::script_hashes_txt.bytes.data()),
                                 app::main::page::meta::script_hashes_txt.bytes.size()));
            built = app::shell::generate_app_context(std::move(assets),
                                                     app::main::page::meta::icon_png.bytes);
        });
    if (!spawned) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n",
                     spawned.error().c_str());
        return app::main::STATUS_RECORD_FAILED;
    }
    spawned->join();
    if (!built || !*built) {
        std::fprintf(stderr, "the generated application record failed during its creation: %s\n",
                     built ? (*built).error().c_str() : "no record");
        return app::main::STATUS_RECORD_FAILED;
    }
    app::shell::AppContext& context = **built;

    const bool copy_console = platform::env::get("ZLV_PAGE_CONSOLE").value_or("") == "1";
    app::shell::App* app_ptr = nullptr;
    auto shell = platform::shell::create_gtk_shell(app::shell::page_hooks(
        context,
        [&app_ptr](const std::string& label, std::string message, platform::shell::Reply reply) {
            app::shell::on_page_message(*app_ptr, label, message, std::move(reply));
        },
        copy_console));
    if (!shell) {
        std::fprintf(stderr, "error while building Zolva Miner: %s\n", shell.error().text.c_str());
        return app::main::STATUS_RECORD_FAILED;
    }
    auto store = app::shell::default_ui_store();
    app::shell::Commands commands(command_services(daemon, store, args));
    app::shell::App app(**shell, context, std::move(service), store,
                        app::shell::bridge_dispatch(commands));
    app::shell::AppCommandShell command_shell(app);
    commands.services.shell = &command_shell;
    app_ptr = &app;
    auto status = app::shell::run_app(app);
    if (!status) {
        std::fprintf(stderr, "%s\n", status.error().c_str());
        platform::shell::exit_now(app::main::STATUS_RECORD_FAILED);
    }
    // Ends here, with the service, the shell and the record still alive: the watchdog and a
    // mining thread that did not stop in time hold on to them, and the service's teardown must
    // not hold the exit up.
    platform::shell::exit_now(*status);
}

}  // namespace

int main(int argc, char** argv) {
    // Ends without at-exit work: a service thread still running after a timed-out stop must not
    // turn a clean exit into an abort.
    zlv::platform::shell::exit_now(run(argc, argv));
}
