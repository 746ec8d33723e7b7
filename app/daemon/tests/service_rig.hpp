// Shared pieces of the service tests: a runtime file set made of files on disk (the pack double
// or another library as the pack, the real verifier), a fake NVML with one cc 12.0 GPU, a closed
// loopback port, and a whole service: its own real control server on a port of its own, a
// private state directory, and the test pool.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/client/client_testing.hpp"
#include "app/daemon/control_server.hpp"
#include "app/daemon/daemon_state.hpp"
#include "app/daemon/runtime_files.hpp"
#include "app/daemon/service_start.hpp"
#include "common/testing/b3sum.hpp"
#include "common/version.hpp"
#include "core/runtime/tests/end_to_end.hpp"
#include "gpu/pack_manifest.hpp"
#include "platform/nvml/nvml.hpp"
#include "tools/fake-pool/fake_pool.hpp"

namespace zlv::app::daemon::testing {

namespace fs = std::filesystem;
using client::testing::FakeReply;
using client::testing::FakeService;
using client::testing::ScopedEnv;
using client::testing::SeenRequest;

inline std::vector<std::uint8_t> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string read_text(const fs::path& p) {
    auto b = read_bytes(p);
    return {b.begin(), b.end()};
}

inline std::string b3sum(const fs::path& p) { return zlv::test::b3sum_file_hex(p.string()); }

// A runtime file set made of files on disk, with the manifest and digests the build would make.
struct OwnedSet {
    std::vector<std::uint8_t> pack, manifest, goldens, verifier;
    RuntimeFileSet set;

    OwnedSet(const fs::path& pack_path, const fs::path& verifier_path)
        : pack(read_bytes(pack_path)),
          goldens(read_bytes(ZLV_PACK_GOLDENS)),
          verifier(read_bytes(verifier_path)) {
        const std::string text =
            zlv::gpu::shipped_manifest_text(b3sum(ZLV_PACK_GOLDENS), b3sum(pack_path));
        manifest.assign(text.begin(), text.end());
        set.files = {{PACK_FILE_NAME, pack},
                     {MANIFEST_FILE_NAME, manifest},
                     {GOLDENS_FILE_NAME, goldens},
                     {VERIFIER_FILE_NAME, verifier}};
        set.pack_digest = b3sum(pack_path);
        set.verifier_digest = b3sum(verifier_path);
    }
};

// A closed loopback port: bound once, then released.
inline std::string closed_address() {
    FakeService gone([](const SeenRequest&) { return FakeReply::close_at_once(); });
    return gone.address();
}

inline const char* ONE_GPU = R"({"driver_version": "581.57", "devices": [
  {"name": "NVIDIA GeForce RTX 5090", "uuid": "GPU-0", "pci_bus_id": "00000000:01:00.0",
   "memory_total": 34190917632, "cc": [12, 0], "temperature": 61}]})";
inline const char* NO_GPU = R"({"driver_version": "581.57", "devices": []})";

// The fake NVML for the whole process, set up before main and before any thread.
inline fs::path nvml_scenario_path() {
    return fs::temp_directory_path() / ("zlv-daemon-tests-" + std::to_string(::getpid()) +
                                        "-nvml.json");
}
inline void set_nvml_scenario(std::string_view json) {
    std::ofstream(nvml_scenario_path(), std::ios::trunc) << json;
}
struct NvmlEnvironment {
    NvmlEnvironment() {
        ::setenv("ZLV_FAKE_NVML", nvml_scenario_path().c_str(), 1);
        platform::nvml::set_library_for_tests(ZLV_FAKE_NVML_SO);
        set_nvml_scenario(ONE_GPU);
    }
    ~NvmlEnvironment() {
        std::error_code ec;
        fs::remove(nvml_scenario_path(), ec);
        fs::remove(nvml_scenario_path().string() + ".log", ec);
    }
};
inline NvmlEnvironment nvml_environment;

// Whether a file is mapped into this process (a library still loaded), by its inode.
inline bool is_mapped(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const std::string inode = " " + std::to_string(st.st_ino) + " ";
    while (std::getline(maps, line))
        if (line.find(inode) != std::string::npos && line.find(file.filename().string()) !=
                                                          std::string::npos)
            return true;
    return false;
}

inline const std::string WALLET = core::runtime::test::WALLET;

// One whole service in this process. The pool announces the easy job of the runtime's own end to
// end test and checks every proof with the verifier library.
class ServiceRig : public ::testing::Test {
protected:
    ServiceRig()
        : root_(fs::temp_directory_path() /
                ("zlv-service-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name())),
          state_env_("ZLV_STATE_DIR", (root_ / "state").string()),
          url_env_("ZLV_CONTROL_URL", std::nullopt),
          files_(ZLV_PACK_DOUBLE_SO, ZLV_PROOF_VERIFY_SO),
          state_(loopback_control_server(), closed_address()) {
        fs::remove_all(root_);
        fs::create_directories(root_);
        set_nvml_scenario(ONE_GPU);
        state_.settings.runtime_files = &files_.set;
        state_.settings.matrix_rows = 16;
        state_.settings.matrix_cols = 256;
    }
    ~ServiceRig() override {
        (void)stop_mining_service(state_);
        state_.server.lock()->reset();
        fs::remove_all(root_);
    }

    // The test pool with `scripts` (default: login, the job, then verified answers).
    fake_pool::FakePool& start_pool(std::vector<fake_pool::Script> scripts = {}) {
        auto check = fake_pool::verifier_library_check(ZLV_PROOF_VERIFY_SO);
        EXPECT_TRUE(check.has_value()) << check.error();
        fake_pool::Options options;
        options.scripts = scripts.empty()
                              ? std::vector{fake_pool::standard_script(
                                    core::runtime::test::e2e_job())}
                              : std::move(scripts);
        if (check) options.check = *check;
        options.max_run = std::chrono::seconds(120);
        auto started = fake_pool::FakePool::start(std::move(options));
        EXPECT_TRUE(started.has_value()) << started.error();
        pool_ = std::move(*started);
        return *pool_;
    }

    std::expected<json::Value, std::string> start(std::string_view worker = "rig",
                                                  std::optional<std::string_view> mode = {}) {
        return start_mining_service(state_, WALLET, worker, pool_ ? pool_->url() : "", mode);
    }

    std::vector<std::string> warnings() { return state_.control->lock()->warnings; }
    std::vector<std::string> log_lines() {
        auto c = state_.control->lock();
        return {c->log_lines.begin(), c->log_lines.end()};
    }
    core::control::MiningPhase phase() { return state_.control->lock()->phase; }
    bool has_session() { return state_.session.lock()->has_value(); }
    fs::path runtime_folder() const {
        return root_ / "state" / "runtime" / std::string(common::VERSION);
    }

    fs::path root_;
    ScopedEnv state_env_;
    ScopedEnv url_env_;
    OwnedSet files_;
    std::unique_ptr<fake_pool::FakePool> pool_;
    DaemonState state_;
};

}  // namespace zlv::app::daemon::testing
