// Stands for the program's entry in the tests: the tuner helper mode as the program runs it, or,
// with ZLV_FAKE_TUNE_STUB=running, a helper that only reports "running" (its process id as the
// message) after ZLV_FAKE_TUNE_STUB_DELAY_MS and waits for the cancel marker.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/gpu_power/tune/run.hpp"
#include "app/gpu_power/tune/status.hpp"
#include "platform/fs/whole_file.hpp"

int main(int argc, char** argv) {
    namespace tune = zlv::gpu_power::tune;
    std::vector<std::string> args(argv, argv + argc);
    const char* mode = std::getenv("ZLV_FAKE_TUNE_STUB");
    if (mode == nullptr || std::string(mode) != "running")
        return tune::run_tuner_helper(args).value_or(64);
    if (args.size() < 4) return 2;
    const std::filesystem::path path = args[3];
    const char* delay = std::getenv("ZLV_FAKE_TUNE_STUB_DELAY_MS");
    std::this_thread::sleep_for(std::chrono::milliseconds(delay ? std::atol(delay) : 0));
    tune::TuneStatus s;
    s.mode = "cap";
    s.message = std::to_string(::getpid());
    (void)zlv::platform::fs::write_file_atomic(path, tune::status_text(s));
    const auto marker = tune::cancel_marker_path(path);
    for (int i = 0; i < 1200 && !std::filesystem::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s.state = "cancelled";
    s.message = "Stopped before the end.";
    (void)zlv::platform::fs::write_file_atomic(path, tune::status_text(s));
    std::filesystem::remove(marker);
    return 0;
}
