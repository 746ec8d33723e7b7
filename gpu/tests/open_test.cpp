// Opening the GPU backends: a fake NVML with cc 12.0 GPUs, the pack double (and, where built,
// the emulated and the real pack) in a temporary runtime folder.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/elf_search_path.hpp"
#include "gpu/catalog.hpp"
#include "gpu/pack_discovery.hpp"
#include "gpu/pack_load.hpp"
#include "gpu/tests/fixture.hpp"

#ifdef ZLV_HAVE_CUDAEMU
#include "platform/cudaemu/runtime.hpp"
#endif

namespace zlv::gpu {
namespace {

using test::TempDir;

const char* LABEL = "NVIDIA GeForce RTX 5090";

std::string two_gpus(const char* second_fail = "") {
    return fmt::format(R"({{
  "driver_version": "581.57",
  "devices": [
    {{"name": "NVIDIA GeForce RTX 5090", "uuid": "GPU-0", "pci_bus_id": "00000000:01:00.0",
      "memory_total": 34190917632, "cc": [12, 0]}},
    {{"name": "NVIDIA GeForce RTX 5090", "uuid": "GPU-1", "pci_bus_id": "00000000:02:00.0",
      "memory_total": 34190917632, "cc": [12, 0]{}}}
  ]
}})",
                       second_fail);
}

const std::string ONE_GPU = R"({"driver_version": "581.57", "devices": [
  {"name": "NVIDIA GeForce RTX 5090", "uuid": "GPU-0", "pci_bus_id": "00000000:01:00.0",
   "memory_total": 34190917632, "cc": [12, 0]}]})";

const BackendInit& init_of(const OpenedDevice& d) { return d.init; }

bool is_loaded(const fs::path& p) {
    void* h = ::dlopen(p.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr) return false;
    ::dlclose(h);
    return true;
}

class OpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::set_double_control(R"({"log": true})");
        test::set_nvml_scenario(two_gpus());
        folder = dir.path() / "runtime" / "0.1.7";
    }
    void TearDown() override { ::unsetenv("ZLV_DEVICE_ROTATION"); }

    // Puts a library into the runtime folder with a manifest naming its digest.
    fs::path install(const char* so, const char* name = "zlv_pack_sm120tc_mining.so",
                     std::string manifest_name = "manifest.json") {
        fs::create_directories(folder);
        fs::path lib = folder / name;
        fs::copy_file(so, lib, fs::copy_options::overwrite_existing);
        digest = test::b3sum(lib);
        test::write_text(folder / manifest_name,
                         shipped_manifest_text(test::GOLDENS_DIGEST, digest));
        built_in = digest;
        return lib;
    }

    std::expected<std::vector<OpenedDevice>, std::string> open(const fs::path& path) {
        catalog = build_device_catalog(discover_packs(folder));
        return open_with(path, catalog);
    }
    std::expected<std::vector<OpenedDevice>, std::string> open_with(const fs::path& path,
                                                                    const DeviceCatalog& cat) {
        log.clear();
        return open_gpu_backends(
            path, cat, [this](const std::string& line) { log.push_back(line); },
            OpenOptions{built_in});
    }

    // One GPU, one failure: the start fails with its text, one log line says so, and nothing
    // stays loaded.
    void expect_single_failure(const fs::path& path, const std::string& error, const fs::path& lib,
                               const char* what) {
        SCOPED_TRACE(what);
        test::set_nvml_scenario(ONE_GPU);
        auto r = open(path);
        ASSERT_FALSE(r);
        std::string text = fmt::format("{}: {}", LABEL, error);
        EXPECT_EQ(r.error(), "GPU backend: " + text);
        EXPECT_EQ(log, std::vector<std::string>{
                           fmt::format("could not open {}; mining on the other GPUs", text)});
        if (!lib.empty()) {
            EXPECT_FALSE(is_loaded(lib));
        }
    }

    TempDir dir;
    fs::path folder;
    std::string digest;
    std::string built_in;
    DeviceCatalog catalog;
    std::vector<std::string> log;
};

TEST_F(OpenTest, TwoGpusTwoSessionsAndTheLibraryGoesWithTheLast) {
    fs::path lib = install(ZLV_PACK_DOUBLE_SO);
    auto r = open(folder);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(log.empty());
    ASSERT_EQ(r->size(), 2u);
    const std::vector<OpenedDevice>& b = *r;
    EXPECT_EQ(b[0].stable_id, "nvidia:00000000:01:00.0:GPU-0");
    EXPECT_EQ(b[1].stable_id, "nvidia:00000000:02:00.0:GPU-1");
    for (std::size_t i = 0; i < 2; ++i) {
        const BackendInit& init = init_of(b[i]);
        EXPECT_EQ(init.name, fmt::format("gpu:zlv-sm120tc-mining-v1:{}", i));
        EXPECT_EQ(init.a_index_origin, i);  // A indices i, i + 2, i + 4, ...
        EXPECT_EQ(init.a_index_step, 2u);
        EXPECT_TRUE(init.device_rotation);
        EXPECT_NE(init.session.handle(), 0u);
        const LoadedPack& pack = init.session.pack();
        EXPECT_EQ(pack.pack_id, "zlv-sm120tc-mining-v1");
        EXPECT_EQ(pack.library_digest, digest);
        EXPECT_NE(pack.set_matrices, nullptr);
        EXPECT_NE(pack.set_b, nullptr);
        EXPECT_EQ(pack.table.struct_size, 192u);
    }
    EXPECT_NE(init_of(b[0]).session.handle(), init_of(b[1]).session.handle());
    std::string calls = test::double_log();
    EXPECT_NE(calls.find("zlv_session_create 0\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("zlv_session_create 1\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("zlv_pack_supports_cc 12.0\n"), std::string::npos) << calls;

    // The pack's device generation works through the session.
    std::array<std::uint8_t, 32> seed{}, key{};
    auto root = generate_b_on_device(init_of(b[0]).session.pack(), init_of(b[0]).session.handle(),
                                     seed, key);
    EXPECT_EQ(root.error().message(),
              "kernel pack call zlv_test_session_generate_b failed with -5");  // no job yet

    EXPECT_TRUE(is_loaded(lib));
    std::uint64_t h0 = init_of(b[0]).session.handle(), h1 = init_of(b[1]).session.handle();
    r->erase(r->begin());
    EXPECT_TRUE(is_loaded(lib));  // the other session still holds it
    r->clear();
    EXPECT_FALSE(is_loaded(lib));
    calls = test::double_log();
    EXPECT_NE(calls.find(fmt::format("zlv_session_destroy {}\n", h0)), std::string::npos) << calls;
    EXPECT_NE(calls.find(fmt::format("zlv_session_destroy {}\n", h1)), std::string::npos) << calls;
}

TEST_F(OpenTest, RotationSwitch) {
    install(ZLV_PACK_DOUBLE_SO);
    struct Case {
        const char* value;  // null: unset
        bool rotation;
    };
    for (Case c : {Case{"0", false}, Case{"1", true}, Case{"false", true}, Case{"", true},
                   Case{"00", true}, Case{nullptr, true}}) {
        if (c.value != nullptr) ::setenv("ZLV_DEVICE_ROTATION", c.value, 1);
        else ::unsetenv("ZLV_DEVICE_ROTATION");
        EXPECT_EQ(device_rotation_enabled(), c.rotation) << (c.value ? c.value : "unset");
        auto r = open(folder);
        ASSERT_TRUE(r) << r.error();
        for (const OpenedDevice& b : *r)
            EXPECT_EQ(init_of(b).device_rotation, c.rotation) << (c.value ? c.value : "unset");
    }
}

TEST(CudaDeviceOrderTest, PinnedToThePciOrder) {
    pin_cuda_device_order();
    ASSERT_NE(std::getenv("CUDA_DEVICE_ORDER"), nullptr);
    EXPECT_STREQ(std::getenv("CUDA_DEVICE_ORDER"), "PCI_BUS_ID");
}

TEST_F(OpenTest, PackWithoutTheRotationSetLoadsWithoutRotation) {
    install(ZLV_PACK_DOUBLE_NO_ROTATE_SO);
    ::setenv("ZLV_DEVICE_ROTATION", "1", 1);
    auto r = open(folder);
    ASSERT_TRUE(r) << r.error();
    const BackendInit& init = init_of(r->front());
    EXPECT_FALSE(init.device_rotation);
    EXPECT_EQ(init.session.pack().set_b, nullptr);
    EXPECT_EQ(init.session.pack().rotate_a, nullptr);
    EXPECT_NE(init.session.pack().generate_b, nullptr);  // found, yet the set is incomplete
    std::array<std::uint8_t, 32> seed{}, key{};
    EXPECT_EQ(generate_b_on_device(init.session.pack(), init.session.handle(), seed, key)
                  .error()
                  .message(),
              "kernel pack is missing symbol zlv_test_session_generate_b");
}

TEST_F(OpenTest, TheLibraryIsFoundByItsDigest) {
    // Two candidates, the right one named first or last: the right one loads either way (the
    // wrong one, without rotate_a, would open without rotation).
    for (auto [right, wrong] : {std::pair{"a.so", "b.so"}, std::pair{"b.so", "a.so"}}) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        fs::copy_file(ZLV_PACK_DOUBLE_NO_ROTATE_SO, folder / wrong);
        install(ZLV_PACK_DOUBLE_SO, right);
        test::write_text(folder / "notes.txt", "x");
        auto r = open(folder);
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(init_of(r->front()).device_rotation) << right;
    }
    // Only wrong files: the folder "does not exist" for this pack.
    fs::remove(folder / "a.so");
    fs::remove(folder / "b.so");
    fs::copy_file(ZLV_PACK_DOUBLE_NO_ROTATE_SO, folder / "c.so");
    expect_single_failure(folder, fmt::format("GPU pack path {} does not exist", folder.string()),
                          folder / "c.so", "no matching library");
}

TEST_F(OpenTest, ManifestLocations) {
    // No "manifest.json": of the ".manifest.json" files the one first in path order is used.
    install(ZLV_PACK_DOUBLE_SO, "pack.so", "a.manifest.json");
    test::write_text(folder / "b.manifest.json",
                     shipped_manifest_text(test::GOLDENS_DIGEST, test::ZERO_DIGEST));
    EXPECT_TRUE(open(folder)) << log.size();
    // The manifest itself, or any other file of the pack folder, as the path.
    EXPECT_TRUE(open(folder / "a.manifest.json"));
    EXPECT_TRUE(open(folder / "pack.so"));
    // A path ending in ".JSON" is taken as the manifest, whatever the folder holds.
    test::write_text(folder / "other.JSON",
                     shipped_manifest_text(test::GOLDENS_DIGEST, test::ZERO_DIGEST));
    auto other = open(folder / "other.JSON");
    ASSERT_FALSE(other);
    EXPECT_EQ(
        other.error(),
        fmt::format(
            "GPU backend: {}: GPU pack path {} does not exist; {}: GPU pack path {} does not exist",
            LABEL, folder.string(), LABEL, folder.string()));
    EXPECT_EQ(log.size(), 2u);
}

TEST_F(OpenTest, EveryFailureHasItsTextAndOneLogLine) {
    struct Case {
        const char* name;
        const char* control;  // the double's behaviour
        std::string error;    // the BackendError's text
    };
    const std::string id64(64, 'z');
    const std::vector<Case> cases = {
        {"table call fails", R"({"fail": {"zlv_pack_get_vtable": -9}})",
         "kernel pack call zlv_pack_get_vtable failed with -9"},
        {"struct_size 191", R"({"vtable_struct_size": 191})",
         "kernel pack vtable is invalid: vtable struct_size is too small"},
        {"table ABI 2", R"({"vtable_abi": 2})", "kernel pack ABI 2 does not match host ABI 1"},
        {"null entry", R"({"null_entry": "zlv_session_query_budget"})",
         "kernel pack vtable is invalid: vtable has a null entry point"},
        {"abi_version 2", R"({"abi_version": 2})", "kernel pack ABI 2 does not match host ABI 1"},
        {"id of 64 bytes",
         R"({"pack_id": "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"})",
         "kernel pack buffer too small: need 65, have 64"},
        {"empty id", R"({"pack_id": ""})", "kernel pack vtable is invalid: pack id is empty"},
        {"id call fails", R"({"fail": {"zlv_pack_id": -9}})",
         "kernel pack call zlv_pack_id failed with -9"},
        {"other id", R"({"pack_id": "zlv-other"})",
         "kernel pack id zlv-other does not match manifest zlv-sm120tc-mining-v1"},
        {"cc refused", R"({"supports_cc": 0})", "pack does not support compute capability 12.0"},
        {"create fails", R"({"fail": {"zlv_session_create": -6}})",
         "kernel pack call zlv_session_create failed with -6"},
        {"create without handle", R"({"zero_handle": true})",
         "kernel pack call zlv_session_create failed with -3"},
    };
    fs::path lib = install(ZLV_PACK_DOUBLE_SO);
    for (const Case& c : cases) {
        test::set_double_control(c.control);
        expect_single_failure(folder, c.error, lib, c.name);
    }
    // struct_size above 192 is fine.
    test::set_double_control(R"({"vtable_struct_size": 200})");
    test::set_nvml_scenario(ONE_GPU);
    EXPECT_TRUE(open(folder));
    // An id of 63 bytes, the most the buffer holds, loads when the manifest names it.
    const std::string id63(63, 'z');
    test::set_double_control(fmt::format(R"({{"pack_id": "{}"}})", id63));
    std::string manifest63 = shipped_manifest_text(test::GOLDENS_DIGEST, digest);
    manifest63.replace(manifest63.find(ZLV_PACK_ID), std::strlen(ZLV_PACK_ID), id63);
    test::write_text(folder / "manifest.json", manifest63);
    {
        auto r = open(folder);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(init_of(r->front()).session.pack().pack_id, id63);
    }
    test::write_text(folder / "manifest.json", shipped_manifest_text(test::GOLDENS_DIGEST, digest));
    test::set_double_control("{}");

    // The export that yields the table is missing.
    fs::remove_all(folder);
    lib = install(ZLV_PACK_DOUBLE_NO_VTABLE_SO);
    expect_single_failure(folder, "kernel pack is missing symbol zlv_pack_get_vtable", lib,
                          "no get_vtable");
}

TEST_F(OpenTest, ManifestAndPathFailures) {
    fs::path lib = install(ZLV_PACK_DOUBLE_SO);
    expect_single_failure(
        folder / "nope", fmt::format("GPU pack path {} does not exist", (folder / "nope").string()),
        lib, "missing path");

    // A folder with the library but no manifest.
    test::set_nvml_scenario(ONE_GPU);
    DeviceCatalog cat = build_device_catalog(discover_packs(folder));
    fs::remove(folder / "manifest.json");
    {
        auto r = open_with(folder, cat);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), fmt::format("GPU backend: {}: GPU pack path {} does not exist", LABEL,
                                         (folder / "manifest.json").string()));
        EXPECT_EQ(log.size(), 1u);
    }
    // A manifest that no longer reads.
    test::write_text(folder / "manifest.json", "{\"abi\": 1}");
    {
        auto r = open_with(folder, cat);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), fmt::format("GPU backend: {}: manifest JSON is invalid: missing field "
                                         "`pack_id` at line 1 column 10",
                                         LABEL));
    }
    // A manifest that does not list the GPU's compute capability (the catalog chose another).
    std::string no_120 = shipped_manifest_text(test::GOLDENS_DIGEST, digest);
    no_120.replace(no_120.find("[12, 0]"), 7, "[8, 9]");
    test::write_text(folder / "manifest.json", no_120);
    {
        auto r = open_with(folder, cat);
        ASSERT_FALSE(r);
        EXPECT_EQ(
            r.error(),
            fmt::format("GPU backend: {}: pack does not support compute capability 12.0", LABEL));
    }
    test::write_text(folder / "manifest.json", shipped_manifest_text(test::GOLDENS_DIGEST, digest));

    // NVML answers differently at the start than when the catalog was built.
    test::set_nvml_scenario(R"({"init": 9})");
    {
        auto r = open_with(folder, cat);
        ASSERT_FALSE(r);
        EXPECT_EQ(
            r.error(),
            fmt::format(
                "GPU backend: {}: GPU device query failed: NVML is unavailable: nvmlInit_v2 failed "
                "with status 9",
                LABEL));
    }
    EXPECT_FALSE(is_loaded(lib));
}

TEST_F(OpenTest, OnlyThePackThisProgramWasBuiltWithLoads) {
    fs::path lib = install(ZLV_PACK_DOUBLE_SO);
    // Another library with a manifest that names it: consistent within the folder, yet refused.
    fs::path other = install(ZLV_PACK_DOUBLE_NO_ROTATE_SO);
    std::string other_digest = digest;
    built_in = test::b3sum(ZLV_PACK_DOUBLE_SO);
    expect_single_failure(
        folder,
        fmt::format(
            "kernel pack digest {} is not the digest of the pack this program was built with ({})",
            other_digest, built_in),
        other, "substituted pack");
    EXPECT_FALSE(is_loaded(lib));
}

TEST_F(OpenTest, ALibraryWithItsOwnSearchPathIsRefused) {
    if (std::string(ZLV_PACK_EMULATED_SO).empty()) GTEST_SKIP() << "no emulated pack in this build";
    fs::path lib =
        install(ZLV_PACK_EMULATED_SO);  // the build tree's copy names its CUDA emulation's folder
    std::string err = fmt::format(
        "could not open kernel pack {}: the library names its own search path (RPATH or "
        "RUNPATH); its dependencies may come only from the system's folders",
        lib.string());
    expect_single_failure(folder, err, lib, "RUNPATH");
}

TEST_F(OpenTest, PerDeviceIsolation) {
    fs::path lib = install(ZLV_PACK_DOUBLE_SO);
    DeviceCatalog cat = build_device_catalog(discover_packs(folder));
    ASSERT_EQ(cat.devices.size(), 2u);
    // The first GPU's query fails by the time the start runs; the second opens with slot 1 of 2.
    test::set_nvml_scenario(R"({"driver_version": "581.57", "devices": [
      {"name": "NVIDIA GeForce RTX 5090", "cc": [12, 0], "fail": {"nvmlDeviceGetCudaComputeCapability": 3}},
      {"name": "NVIDIA GeForce RTX 5090", "cc": [12, 0]}]})");
    auto r = open_with(folder, cat);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().stable_id, "nvidia:00000000:02:00.0:GPU-1");
    EXPECT_EQ(init_of(r->front()).a_index_origin, 1u);
    EXPECT_EQ(init_of(r->front()).a_index_step, 2u);
    EXPECT_EQ(init_of(r->front()).name, "gpu:zlv-sm120tc-mining-v1:1");
    EXPECT_EQ(log, std::vector<std::string>{
                       fmt::format("could not open {}: GPU device query failed: device has no CUDA "
                                   "compute capability; mining on the "
                                   "other GPUs",
                                   LABEL)});
    r->clear();
    EXPECT_FALSE(is_loaded(lib));
}

TEST_F(OpenTest, NothingToOpen) {
    install(ZLV_PACK_DOUBLE_SO);
    test::set_nvml_scenario(R"({"devices": [{"name": "Tesla T4", "cc": [7, 5]}]})");
    auto r = open(folder);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "GPU backend: no supported GPU found");
    EXPECT_TRUE(log.empty());
    test::set_nvml_scenario(R"({"init": 9})");
    EXPECT_EQ(open(folder).error(), "GPU backend: no supported GPU found");
}

TEST_F(OpenTest, DigestChecks) {
    fs::path lib = install(ZLV_PACK_DOUBLE_SO);
    EXPECT_TRUE(verify_library_digest(digest, lib));
    auto wrong = verify_library_digest(test::ZERO_DIGEST, lib);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(),
              fmt::format("library digest mismatch: manifest {}, computed {}", test::ZERO_DIGEST,
                          digest));
    EXPECT_EQ(verify_library_digest(digest, folder / "missing.so").error().message(),
              fmt::format("manifest I/O failed for {}: No such file or directory",
                          (folder / "missing.so").string()));
}

// The real pack library, loaded the same way; the machine has no GPU, so its session-create
// call answers the CUDA failure.
TEST_F(OpenTest, RealPacksLoadAndAnswerSessionCreate) {
#ifdef ZLV_HAVE_CUDAEMU
    {
        fs::path lib = install(ZLV_PACK_EMULATED_SO);
        ASSERT_TRUE(zlv::test::strip_search_path(lib));  // its CUDA emulation is loaded already
        test::write_text(folder / "manifest.json",
                         shipped_manifest_text(test::GOLDENS_DIGEST, test::b3sum(lib)));
        built_in = test::b3sum(lib);
        cudaemu::reset();
        cudaemu::set_device_count(2);
        auto r = open(folder);
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->size(), 2u);
        EXPECT_TRUE(init_of(r->front()).device_rotation);
        EXPECT_EQ(init_of(r->front()).session.pack().pack_id, "zlv-sm120tc-mining-v1");
        r->clear();
        EXPECT_FALSE(is_loaded(lib));
        cudaemu::set_device_count(0);
        expect_single_failure(folder, "kernel pack call zlv_session_create failed with -6", lib,
                              "emulated, no device");
        cudaemu::reset();
    }
#endif
    if (!std::string(ZLV_PACK_REAL_SO).empty()) {
        fs::remove_all(folder);
        fs::path lib = install(ZLV_PACK_REAL_SO);
        expect_single_failure(folder, "kernel pack call zlv_session_create failed with -6", lib,
                              "real pack, no GPU");
    }
}

}  // namespace
}  // namespace zlv::gpu
