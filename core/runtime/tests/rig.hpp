// A mining runtime on a bench: pool sessions fed by hand (detached, no socket), GPU backends
// that hand out the hits a test gives them (their hashes computed by the consensus code), the
// real verifier library, and the loop driven turn by turn.
#pragma once

#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "consensus/expand.hpp"
#include "consensus/pattern.hpp"
#include "consensus/testing/tile_hash.hpp"
#include "core/runtime/candidates.hpp"
#include "core/runtime/runtime.hpp"
#include "pool/base64.hpp"
#include "tools/fake-pool/fake_pool.hpp"
#include "work/mining_config.hpp"

namespace zlv::core::runtime::test {

namespace fs = std::filesystem;
namespace cs = zlv::consensus;
using namespace std::chrono_literals;

inline constexpr const char* WALLET =
    "zlv1pqypqxpq9qcrsszg2pvxq6rs0zqg3yyc5z5tpwxqergd3c8g7rusqae3gcx";
inline constexpr std::string_view LOGIN_OK = R"({"id":1,"result":true,"error":null})";

inline std::string hex_be(const cs::U256& x) {
    std::string s;
    for (auto it = x.bytes.rbegin(); it != x.bytes.rend(); ++it) s += fmt::format("{:02x}", *it);
    return s;
}

inline cs::U256 u256_max() {
    cs::U256 x;
    x.bytes.fill(0xFF);
    return x;
}

// What a fake GPU does and was asked.
struct FakeGpu {
    std::deque<std::expected<std::optional<BackendCandidate>, std::string>> polls;  // then: nothing
    std::optional<std::chrono::nanoseconds> deadline = 1s;
    bool fail_install = false;
    bool fail_run = false;
    std::vector<BackendJob> installed;
    std::vector<std::uint64_t> runs;
    std::vector<std::set<std::string>> self_checks;
    int poll_calls = 0;
    DeviceStatus status;
};

class FakeBackend final : public MiningBackend {
public:
    explicit FakeBackend(std::shared_ptr<FakeGpu> g) : g_(std::move(g)) {}
    std::expected<void, std::string> install_job(const BackendJob& job) override {
        if (g_->fail_install) return std::unexpected(std::string("no memory"));
        g_->installed.push_back(job);
        return {};
    }
    std::expected<void, std::string> run_passes(std::uint64_t epoch) override {
        if (g_->fail_run) return std::unexpected(std::string("queue full"));
        g_->runs.push_back(epoch);
        return {};
    }
    std::expected<std::optional<BackendCandidate>, std::string> poll_backend(
        std::chrono::nanoseconds) override {
        ++g_->poll_calls;
        if (g_->polls.empty()) return std::optional<BackendCandidate>{};
        auto r = std::move(g_->polls.front());
        g_->polls.pop_front();
        return r;
    }
    DeviceStatus device_status() const override { return g_->status; }
    void set_self_check(const std::set<std::string>& ids) override {
        g_->self_checks.push_back(ids);
    }
    std::optional<std::chrono::nanoseconds> next_deadline() const override { return g_->deadline; }

private:
    std::shared_ptr<FakeGpu> g_;
};

// The tile's hash over these matrices, as the consensus rules compute it.
inline cs::Bytes32 consensus_hash(const BackendJob& job, const cs::ExpandedMatrix& a,
                                  const cs::ExpandedMatrix& bt, std::uint32_t row,
                                  std::uint32_t col) {
    auto hash = cs::testing::tile_hash(job.job_key, job.cert_version, job.m, job.n, job.config, a,
                                       bt, row, col);
    EXPECT_TRUE(hash.has_value());
    return hash.value_or(cs::Bytes32{});
}

// A hit at (row, col) of the job, with A expanded from `a_seed` and B^T from the job key.
inline BackendCandidate consensus_hit(const BackendJob& job, std::uint32_t row = 0,
                                      std::uint32_t col = 0, std::uint8_t a_seed = 7) {
    cs::Bytes32 seed{};
    seed.fill(a_seed);
    auto a = std::make_shared<cs::ExpandedMatrix>(*cs::expand_matrix(seed, job.m, job.config.k));
    auto bt =
        std::make_shared<cs::ExpandedMatrix>(*cs::expand_matrix(job.job_key, job.n, job.config.k));
    BackendCandidate c;
    c.epoch = job.epoch;
    c.tile_row = row;
    c.tile_col = col;
    c.jackpot_hash = consensus_hash(job, *a, *bt, row, col);
    c.a = std::move(a);
    c.bt = std::move(bt);
    return c;
}

inline std::string notify_line(std::string_view id, const cs::U256& target, std::uint8_t header = 1,
                               std::string_view height = "812") {
    cs::IncompleteHeader h;
    h.version = 0x20000000;
    h.time = 1700000000 + header;
    h.bits = 0x1d00ffff;
    for (int i = 0; i < 32; ++i) h.prev_block_hash[i] = static_cast<std::uint8_t>(header + i);
    // An empty height leaves the member out.
    const std::string height_member = height.empty() ? "" : fmt::format(R"(,"height":{})", height);
    return fmt::format(
        R"({{"method":"mining.notify","params":{{"job_id":"{}","incomplete_header_bytes":"{}","target":"{}","cert_version":1{}}}}})",
        id, pool::base64_encode(cs::header_pool_bytes(h)), hex_be(target), height_member);
}

// An easy pool target: in scaled mode the share target is 2^256 - 2^234 (almost every tile).
inline cs::U256 easy_pool_target() { return *cs::u256_from_compact(0x1E3FFFFF); }
// A pool target no tile meets.
inline cs::U256 hard_pool_target() { return cs::u256_from_u64(1); }

inline cs::ShareVerifier library_verifier() {
    static cs::VerifyPlainProofFn fn = [] {
        auto loaded = cs::load_native_verifier(ZLV_PROOF_VERIFY_SO);
        EXPECT_TRUE(loaded.has_value());
        return loaded ? *loaded : nullptr;
    }();
    return cs::ShareVerifier{fn};
}

struct Rig {
    control::ControlRecords records = control::new_control_state();
    std::vector<std::shared_ptr<pool::ReaderChannel>> channels;  // one per session, in order
    std::vector<std::shared_ptr<FakeGpu>> gpus;
    fs::path dir =
        fs::temp_directory_path() / fmt::format("zlv-runtime-rig-{}-{}", ::getpid(), counter()++);
    std::unique_ptr<MinerRuntime> rt;
    std::atomic<bool> stop{false};
    int connects = 0;
    bool refuse_connect = false;

    static int& counter() {
        static int c = 0;
        return c;
    }

    // `devices` fake GPUs named "gpu-0", ...; a first session after its login was written.
    fake_pool::FakePool* peer = nullptr;  // sessions connect to it instead of being fed by hand

    explicit Rig(std::size_t devices = 1,
                 pool::PoolSessionConfig config = runtime_session_config(30s),
                 std::vector<std::string> paused = {}, fake_pool::FakePool* peer_pool = nullptr)
        : peer(peer_pool) {
        fs::create_directories(dir);
        RuntimeSetup setup;
        setup.endpoint = "stratum+tcp://127.0.0.1:3333";
        setup.login = LoginValues{WALLET, "rig", "x", "zlvminer/0.1.7"};
        setup.session = session(config);
        for (std::size_t i = 0; i < devices; ++i) {
            gpus.push_back(std::make_shared<FakeGpu>());
            gpus.back()->status.name = fmt::format("gpu:fake:{}", i);
            setup.backends.push_back(OpenedBackend{fmt::format("gpu-{}", i),
                                                   std::make_unique<FakeBackend>(gpus.back())});
        }
        setup.verifier = library_verifier();
        setup.control = records.control;
        setup.status = records.status;
        setup.stats_path = dir / "stats.json";
        setup.ledger_path = dir / "fee-ledger.json";
        setup.matrix_rows = 16;
        setup.matrix_cols = 256;
        setup.clocks.jitter = [] { return 0.0; };
        setup.connect = [this, config](pool::PoolEndpoint, pool::PoolLogin,
                                       const pool::PoolSessionConfig&)
            -> std::expected<pool::PoolSession, pool::PoolError> {
            ++connects;
            if (refuse_connect) return std::unexpected(pool::PoolError::io("connection refused"));
            return session(config);
        };
        for (auto& id : paused) records.control->lock()->paused_devices.insert(id);
        if (peer != nullptr) setup.endpoint = peer->url();
        auto built = new_miner_runtime(std::move(setup));
        EXPECT_TRUE(built.has_value());
        rt = std::make_unique<MinerRuntime>(std::move(*built));
    }
    ~Rig() {
        rt.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    pool::PoolSession session(const pool::PoolSessionConfig& config) {
        if (peer != nullptr) {
            auto address = pool::parse_pool_url(peer->url());
            auto login = pool::build_pool_login(WALLET, "rig", "x", "zlvminer/0.1.7");
            auto s = pool::connect_pool(*address, *login, config);
            EXPECT_TRUE(s.has_value());
            return std::move(*s);
        }
        channels.push_back(std::make_shared<pool::ReaderChannel>());
        pool::PoolLogin login{WALLET, "rig", "x", "zlvminer/0.1.7"};
        return pool::detached_session(login, config, channels.back(), pool::Clock::now());
    }
    // A line from the pool to the newest session.
    void feed(std::string_view line) {
        channels.back()->send(pool::ReaderMessage::of_line(std::string(line)));
    }
    // The turn's pool side until the fed lines are handled.
    void step(int times = 4) {
        for (int i = 0; i < times; ++i) runtime_step(*rt);
    }
    // Turns of the pool side until `pred` holds (at most 5 s).
    template <class P>
    bool step_until(P pred) {
        const auto end = pool::Clock::now() + 5s;
        while (!pred()) {
            if (pool::Clock::now() > end) return false;
            runtime_step(*rt);
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // Login answered and a job announced (target in scaled mode), handled.
    void login_and_job(const cs::U256& pool_target = easy_pool_target(), std::string_view id = "j1",
                       std::uint8_t header = 1) {
        feed(LOGIN_OK);
        feed(notify_line(id, pool_target, header));
        step(6);
    }
    const BackendJob& job() const { return *rt->devices.device_job; }

    pool::PoolSession* live_session() {
        return rt->slot->connection.session ? &*rt->slot->connection.session : nullptr;
    }

    std::vector<json::Object> events(std::string_view kind = {}) {
        auto state = records.control->lock();
        std::vector<json::Object> out;
        for (const auto& e : state->events)
            if (kind.empty() || *e.find("kind")->as_string() == kind) out.push_back(e);
        return out;
    }
    // The log lines without their time stamps.
    std::vector<std::string> logs() {
        auto state = records.control->lock();
        std::vector<std::string> out;
        for (const auto& l : state->log_lines) out.push_back(l.substr(l.find("] ") + 2));
        return out;
    }
    std::size_t count_logs(std::string_view prefix) {
        std::size_t n = 0;
        for (const auto& l : logs()) n += l.starts_with(prefix) ? 1 : 0;
        return n;
    }
};

inline std::string member(const json::Object& e, std::string_view key) {
    const json::Value* v = e.find(key);
    if (v == nullptr) return "<absent>";
    return json::write_compact(*v);
}

}  // namespace zlv::core::runtime::test

namespace zlv::core::runtime::test {

// A pool job as the test pool announces it (the same header as notify_line's).
inline fake_pool::Job pool_job(std::string id = "j1", const cs::U256& target = easy_pool_target(),
                               std::uint8_t header = 1) {
    cs::IncompleteHeader h;
    h.version = 0x20000000;
    h.time = 1700000000 + header;
    h.bits = 0x1d00ffff;
    for (int i = 0; i < 32; ++i) h.prev_block_hash[i] = static_cast<std::uint8_t>(header + i);
    fake_pool::Job job;
    job.job_id = std::move(id);
    job.header = cs::header_pool_bytes(h);
    job.target = target;
    job.cert_version = 1;
    job.height = 812;
    return job;
}

inline std::unique_ptr<fake_pool::FakePool> start_pool(std::vector<fake_pool::Script> scripts) {
    fake_pool::Options o;
    o.scripts = std::move(scripts);
    o.max_run = 30s;
    auto p = fake_pool::FakePool::start(std::move(o));
    EXPECT_TRUE(p.has_value());
    return p ? std::move(*p) : nullptr;
}

}  // namespace zlv::core::runtime::test
