// The runtime builder: the checks and the pool login come before any file is touched; the
// installation id read or made; and SipHash against the reference vector of its authors.
#include "app/daemon/install_id.hpp"
#include "app/daemon/runtime_build.hpp"
#include "app/daemon/tests/service_rig.hpp"
#include "common/testing/python.hpp"
#include "fee/dev_wallet.hpp"

namespace zlv::app::daemon::testing {
namespace {

namespace control = core::control;
namespace runtime = core::runtime;
using namespace std::chrono_literals;

// A GPU that never finds anything.
class NullBackend final : public core::MiningBackend {
public:
    std::expected<void, std::string> install_job(const core::BackendJob&) override { return {}; }
    std::expected<void, std::string> run_passes(std::uint64_t) override { return {}; }
    std::expected<std::optional<core::BackendCandidate>, std::string> poll_backend(
        std::chrono::nanoseconds) override {
        // An empty optional inside a successful result says the poll worked and found nothing,
        // which a caller can tell from the error branch.
        return std::nullopt;
    }
    core::DeviceStatus device_status() const override { return {}; }
    void set_self_check(const std::set<std::string>&) override {}
    std::optional<std::chrono::nanoseconds> next_deadline() const override { return 1s; }
};

// The folder name holds the process id and the test name, so tests that run at the same time do
// not share files.
class BuildTest : public ::testing::Test {
protected:
    BuildTest()
        : dir_(fs::temp_directory_path() /
               ("zlv-build-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        // A folder left behind by an earlier process with the same id could hold an install-id or
        // a ledger, and the checks on missing files would then fail.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    ~BuildTest() override { fs::remove_all(dir_); }

    runtime::MinerConfig config(std::string pool) const {
        runtime::MinerConfig c;
        c.pool_url = std::move(pool);
        c.wallet = WALLET;
        c.worker = "rig";
        c.target_mode = runtime::TargetMode::Scaled;
        return c;
    }
    RuntimeOptions options() {
        RuntimeOptions o;
        // No option set here names the install-id file. The tests put it beside the ledger and the
        // stats, and the build finds it in that folder.
        o.ledger_path = dir_ / "fee-ledger.json";
        o.stats_path = dir_ / "stats.json";
        o.dev_wallet = std::string(fee::DEV_FEE_WALLET);
        o.agent = "zlvminer/0.1.7";
        o.status = records_.status;
        // The same control record as the fixture's, so what a test sets in records_ before the
        // build is what the build sees.
        o.control = records_.control;
        return o;
    }

    fs::path dir_;
    control::ControlRecords records_ = control::new_control_state();
};

// Two builds fail at different stages: the first on its configuration, before a connection is
// tried, the second at the pool login, before the ledger or the id is written.
TEST_F(BuildTest, FailuresComeBeforeAnyFileIsTouched) {
    int connects = 0;
    auto counted = options();
    // Wraps the real connect_pool and counts the calls, so a count of zero shows that the refusal
    // came before the login.
    counted.connect = [&](pool::PoolEndpoint e, pool::PoolLogin l,
                          const pool::PoolSessionConfig& c) {
        ++connects;
        return pool::connect_pool(std::move(e), std::move(l), c);
    };
    auto refused = build_miner_runtime(config("http://127.0.0.1:1"), {}, {}, counted);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("configuration: pool.url: "))
        << refused.error().message();
    EXPECT_EQ(connects, 0);

    // This text is not a valid id, so a build that got as far as the id would replace it. Finding
    // it unchanged afterwards shows that the login failed first.
    std::ofstream(dir_ / "install-id") << "not an id";
    auto closed =
        build_miner_runtime(config("stratum+tcp://" + closed_address()), {}, {}, options());
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, core::RuntimeError::Kind::Pool);
    EXPECT_TRUE(closed.error().message().starts_with("pool: ")) << closed.error().message();
    EXPECT_FALSE(fs::exists(dir_ / "fee-ledger.json"));
    EXPECT_EQ(read_text(dir_ / "install-id"), "not an id");  // neither read nor rewritten
}

// Builds the same setup for two wallets. Only the wallet that is itself the fee wallet turns the
// fee windows off; the id, the device order and the pause flags come out the same.
TEST_F(BuildTest, BuiltRuntimeCarriesTheFeeSettingsAndThePausedSet) {
    auto pool = fake_pool::FakePool::start({});
    ASSERT_TRUE(pool) << pool.error();
    std::ofstream(dir_ / "install-id") << "  C0FFEE01\n";
    // Set before the build, because the devices get their paused flag while the runtime is built.
    // The lock is a temporary that ends with this statement, so it is free again for the build.
    records_.control->lock()->paused_devices = {"GPU-b"};
    struct Case {
        std::string wallet;
        bool fee_windows;
    };
    for (const Case& c : {Case{WALLET, true}, Case{std::string(fee::DEV_FEE_WALLET), false}}) {
        SCOPED_TRACE(c.wallet);
        auto cfg = config((*pool)->url());
        cfg.wallet = c.wallet;
        // Made anew in each round, since the backends are moved into the build and cannot be used
        // twice.
        std::vector<core::OpenedBackend> devices;
        for (const char* id : {"GPU-a", "GPU-b"})
            devices.push_back({id, std::make_unique<NullBackend>()});
        auto built = build_miner_runtime(cfg, set_device_entries(std::move(devices)), {}, options());
        ASSERT_TRUE(built) << built.error().message();
        EXPECT_EQ(built->fee_windows_enabled, c.fee_windows);
        EXPECT_EQ(built->installation_id, "c0ffee01");
        EXPECT_EQ(built->dev_wallet, fee::DEV_FEE_WALLET);
        // Stops the test here on a wrong count, as the lines below index both devices.
        ASSERT_EQ(built->devices.devices.size(), 2u);
        EXPECT_EQ(built->devices.devices[0].device_id, "GPU-a");
        EXPECT_FALSE(built->devices.devices[0].paused);
        EXPECT_TRUE(built->devices.devices[1].paused);
        EXPECT_EQ(built->login.agent, "zlvminer/0.1.7");
        EXPECT_TRUE(built->scaled);
    }
    EXPECT_EQ(read_text(dir_ / "install-id"), "  C0FFEE01\n");  // a good id is left as it is
    // Both logins went out in the builds; the pool records them as they arrive.
    EXPECT_TRUE((*pool)->wait_until(
        [](const fake_pool::FakePool& p) { return p.logins().size() == 2; }, 10s));
}

// An id is kept when eight hex digits remain after trimming, and it is returned in lower case.
// Other content, or no file, leads to a new id that is written to the file.
TEST(InstallId, ReadOrMade) {
    const fs::path dir = fs::temp_directory_path() / ("zlv-install-id-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path file = dir / "install-id";
    struct Case {
        const char* what;
        std::optional<std::string> content;  // none: no file
        std::string kept;                    // the id read; empty: a new one is made
    };
    // The letter beyond f, the inner blank and the bad byte each sit in a content of exactly eight
    // bytes, so the length alone cannot refuse them.
    const Case cases[] = {
        {"capitals and a line feed", "ABCDEF12\n", "abcdef12"},
        {"white space around", "\t 0a1b2c3d \r\n", "0a1b2c3d"},
        {"no file", std::nullopt, ""},
        {"seven digits", "abcdef1", ""},
        {"nine digits", "abcdef123", ""},
        {"a letter beyond f", "abcdefg1", ""},
        {"inner blank", "abcd ef1", ""},
        {"not UTF-8", std::string("abcdef1\xff", 8), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case left, so that "no file" really starts without one.
        fs::remove(file);
        if (c.content) std::ofstream(file, std::ios::binary) << *c.content;
        const std::string id = fix_installation_id(file, 1'700'000'000'123'456'789);
        if (!c.kept.empty()) {
            EXPECT_EQ(id, c.kept);
            // Lower case and trimming apply to the returned id only: "ABCDEF12\n" gives abcdef12,
            // but the file keeps its capitals and line feed.
            EXPECT_EQ(read_text(file), *c.content);
            continue;
        }
        ASSERT_EQ(id.size(), 8u);
        EXPECT_TRUE(std::ranges::all_of(id, [](char ch) {
            return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
        })) << id;
        EXPECT_EQ(read_text(file), id);
        // The second argument differs from the first call, so an equal id can only have come from
        // the file.
        EXPECT_EQ(fix_installation_id(file, 0), id);  // read back next time
    }
    // A folder in the way: the new id is used all the same.
    fs::remove(file);
    // A directory under this name can be neither read nor written as a file, so the call has to
    // manage without storing the id.
    fs::create_directories(file);
    EXPECT_EQ(fix_installation_id(file, 5).size(), 8u);
    fs::remove_all(dir);
}

// SipHash-2-4 against its authors' reference vectors (key 00..0f, messages 00.., empty and 15
// bytes); SipHash-1-3 against Python's hash of bytes, which is SipHash-1-3 under a zero key when
// PYTHONHASHSEED is 0.
TEST(InstallId, SipHashAgainstReferences) {
    std::array<std::uint8_t, 16> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    // SipHash takes 8-byte words, so 15 bytes are one full word and a tail of 7, the longest tail
    // there is.
    std::vector<std::uint8_t> message(15);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(siphash(2, 4, key, message), 0xa129ca6149be45e5ULL);
    EXPECT_EQ(siphash(2, 4, key, {}), 0x726fdb47dd0e0e31ULL);

    const std::array<std::uint8_t, 16> zero{};
    // Set before Python starts, because the child takes it from this environment. Without it
    // Python picks a random key for each process and the values would not match.
    ScopedEnv seed("PYTHONHASHSEED", "0");
    // The lengths lie around the word size: 8 and 16 leave no tail, 7, 15 and 23 leave the
    // longest. Length 0 would not compare, as Python gives 0 for empty bytes without hashing.
    for (std::size_t n : {1u, 7u, 8u, 15u, 16u, 23u}) {
        SCOPED_TRACE(n);
        std::vector<std::uint8_t> bytes(n);
        // The highest value is 0xa0 + 22 = 0xb6, which still fits a byte. All have the top bit
        // set, so a sign extension in the hash would show.
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
        // Python's hash is signed. The mask turns it into the unsigned 64-bit value that siphash
        // returns: -2 becomes 18446744073709551614.
        const zlv::test::PythonRun python = zlv::test::run_python(
            fmt::format("print(hash(bytes(range(0xa0, 0xa0 + {}))) & (2**64 - 1))", n), "");
        ASSERT_TRUE(python.ok);
        EXPECT_EQ(std::to_string(siphash(1, 3, zero, bytes)) + "\n", python.out);
    }
}

}  // namespace
}  // namespace zlv::app::daemon::testing
