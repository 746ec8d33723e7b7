// The test pool against the pool client: scripts, answers, tallies, the stand-alone program and,
// when they are part of the build, the verifier library with proof fixtures.
#include "tools/fake-pool/fake_pool.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "platform/tcp/tcp.hpp"
#include "pool/session.hpp"
#include "pool/tests/fixtures.hpp"

#if ZLV_HAVE_PROOFGEN
#include "tools/proofgen/proofgen.hpp"
#endif

extern char** environ;

namespace zlv::fake_pool {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;

Job sample_job(std::string id = "j1", std::uint8_t seed = 1) {
    Job j;
    j.job_id = std::move(id);
    for (std::size_t i = 0; i < j.header.size(); ++i)
        j.header[i] = static_cast<std::uint8_t>(seed * 13 + i);
    j.target.bytes[30] = 0x0F;  // 0x0f00..00
    j.cert_version = 2;
    return j;
}

std::unique_ptr<FakePool> start(std::vector<Script> scripts,
                                ProofCheck check = accept_every_proof(), Duration max_run = 60s) {
    Options o;
    o.scripts = std::move(scripts);
    o.check = std::move(check);
    o.max_run = max_run;
    auto p = FakePool::start(std::move(o));
    EXPECT_TRUE(p) << (p ? "" : p.error());
    return p ? std::move(*p) : nullptr;
}

pool::PoolSession connect(const FakePool& fp, std::string_view wallet = pool::testing::WALLET,
                          pool::PoolSessionConfig config = {}) {
    auto ep = pool::parse_pool_url(fp.url()).value();
    auto login = pool::build_pool_login(wallet, "rig1", "pw", "zlvminer/0.1.7").value();
    auto s = pool::connect_pool(ep, login, config);
    EXPECT_TRUE(s) << (s ? "" : s.error().display());
    return std::move(*s);
}

// Polls with 1 ms waits until `done`; bounded, so a fault fails the test instead of hanging it.
Events poll_until(pool::PoolSession& s, const std::function<bool(const pool::PoolSession&)>& done) {
    Events out;
    for (int i = 0; i < 20000 && !done(s); ++i) {
        auto ev = pool::poll_session(s, 1ms);
        if (!ev) {
            out.push_back("error: " + ev.error().display());
            break;
        }
        for (const auto& e : *ev) out.push_back(e.describe());
    }
    return out;
}

bool ready(const pool::PoolSession& s) { return s.state == pool::SessionState::Ready; }
bool settled(const pool::PoolSession& s) { return s.pending.empty(); }
bool ended(const pool::PoolSession& s) { return !pool::session_state_is_live(s.state); }

const std::vector<std::uint8_t> PROOF{0xde, 0xad, 0xbe, 0xef};

TEST(FakePool, StandardScriptAcceptsAndTalliesPerWallet) {
    Job job = sample_job();
    auto fp = start({standard_script(job)});
    auto s = connect(*fp);
    EXPECT_EQ(poll_until(s, ready), (Events{"Authorized([])", "StateChanged(3)", "StateChanged(4)",
                                            R"(JobReady(Activated, "j1"))"}));
    EXPECT_EQ(s.current_job->header, job.header);
    EXPECT_EQ(s.current_job->target, job.target);
    ASSERT_TRUE(pool::submit_share(s, "j1", PROOF));
    EXPECT_EQ(poll_until(s, settled), (Events{"ShareAnswer(10, Accepted)"}));

    auto logins = fp->logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].wallet, pool::testing::WALLET);
    EXPECT_EQ(logins[0].worker, "rig1");
    EXPECT_EQ(logins[0].password, "pw");
    EXPECT_EQ(logins[0].agent, "zlvminer/0.1.7");
    auto tally = fp->tally();
    ASSERT_EQ(tally.size(), 1u);
    const Tally& t = tally[std::string(pool::testing::WALLET)];
    EXPECT_EQ(t.accepted, 1u);
    EXPECT_EQ(t.targets, std::vector<consensus::U256>{job.target});
    EXPECT_EQ(json::write_compact(fp->tally_json()),
              "{\"" + std::string(pool::testing::WALLET) +
                  R"(":{"accepted":1,"rejected":0,"targets":["00)" + "0f" + std::string(60, '0') +
                  "\"]}}");
}

TEST(FakePool, ProofCheckGetsTheJobAndDecidesTheAnswer) {
    Job job = sample_job();
    job.height = 1234;
    Job bits_job = sample_job("j2", 2);
    bits_job.share_bits = 0x1d00ffff;
    std::vector<ProofContext> seen;
    std::vector<std::vector<std::uint8_t>> proofs;
    ProofCheck check = [&](const ProofContext& c, std::span<const std::uint8_t> p) {
        seen.push_back(c);
        proofs.emplace_back(p.begin(), p.end());
        return p.size() == 4 ? ProofVerdict{true, {}} : ProofVerdict{false, "too short"};
    };
    auto fp = start({Script{{Step::await_login(), Step::answer_login(), Step::notify(job),
                             Step::notify(bits_job)}}},
                    check);
    auto s = connect(*fp);
    poll_until(s, [](const pool::PoolSession& x) {
        return x.current_job && x.current_job->job_id == "j2";
    });
    ASSERT_TRUE(pool::submit_share(s, "j2", PROOF));
    ASSERT_TRUE(pool::submit_share(s, "j2", std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(
        poll_until(s, settled),
        (Events{"ShareAnswer(10, Accepted)",
                R"(ShareAnswer(11, Rejected { code: 23, message: "invalid proof: too short" }))"}));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(proofs[0], PROOF);
    EXPECT_EQ(seen[0].wallet, pool::testing::WALLET);
    EXPECT_EQ(seen[0].job_id, "j2");
    EXPECT_EQ(seen[0].header_pool, bits_job.header);
    // The number form has both hashes reversed: bytes 4..35 and 36..67.
    EXPECT_EQ(seen[0].header_number[4], bits_job.header[35]);
    EXPECT_EQ(seen[0].header_number[36], bits_job.header[67]);
    EXPECT_EQ(seen[0].header_number[0], bits_job.header[0]);
    EXPECT_EQ(seen[0].cert_version, 2u);
    EXPECT_EQ(seen[0].share_bits, 0x1d00ffffu);
    EXPECT_EQ(fp->tally()[std::string(pool::testing::WALLET)].rejected, 1u);
}

TEST(FakePool, DefaultShareBitsAreTheTargetsCompactForm) {
    std::optional<ProofContext> seen;
    auto fp = start({standard_script(sample_job())},
                    [&](const ProofContext& c, std::span<const std::uint8_t>) {
                        seen = c;
                        return ProofVerdict{true, {}};
                    });
    auto s = connect(*fp);
    poll_until(s, ready);
    ASSERT_TRUE(pool::submit_share(s, "j1", PROOF));
    poll_until(s, settled);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->share_bits, 0x1f0f0000u);  // 0x0f00..00 with its top byte at position 30
}

TEST(FakePool, SameProofTwiceIsADuplicate) {
    auto fp = start({standard_script(sample_job())});
    auto s = connect(*fp);
    poll_until(s, ready);
    ASSERT_TRUE(pool::submit_share(s, "j1", PROOF));
    ASSERT_TRUE(pool::submit_share(s, "j1", PROOF));
    ASSERT_TRUE(pool::submit_share(s, "j1", std::vector<std::uint8_t>{7}));
    EXPECT_EQ(poll_until(s, settled),
              (Events{"ShareAnswer(10, Accepted)", "ShareAnswer(11, Duplicate)",
                      "ShareAnswer(12, Accepted)"}));
    EXPECT_EQ(fp->tally()[std::string(pool::testing::WALLET)].accepted, 2u);
}

TEST(FakePool, EarlyJobGarbageDifficultyAndDisconnect) {
    auto fp = start({Script{{
        Step::await_login(),
        Step::notify(sample_job("e1")),
        Step::raw("this is no json\n"),
        Step::answer_login(LoginReply::Object),
        Step::set_difficulty(2.5),
        Step::set_difficulty(8, true),
        Step::raw("{\"id\":77,\"result\":tr"),
        Step::delay(20ms),
        Step::raw("ue}\n"),
        Step::disconnect(),
    }}});
    auto s = connect(*fp);
    Events ev = poll_until(s, ended);
    ASSERT_EQ(ev.size(), 11u) << ::testing::PrintToString(ev);
    EXPECT_EQ(ev[0], R"(EarlyJob("e1"))");
    EXPECT_TRUE(ev[1].starts_with(R"(ProtocolError("invalid JSON: )")) << ev[1];
    EXPECT_EQ((Events(ev.begin() + 2, ev.end())),
              (Events{"Authorized([])", "StateChanged(4)", R"(JobReady(AfterLogin, "e1"))",
                      "DifficultySet(2.5)", "DifficultySet(8)", "LateAnswer(77, Accepted)",
                      "StateChanged(7)", "StateChanged(0)",
                      R"(ConnectionLost("peer closed the connection"))"}));
}

TEST(FakePool, AbortiveDisconnectIsAnIoLoss) {
    auto fp = start({Script{
        {Step::await_login(), Step::answer_login(), Step::delay(10ms), Step::disconnect(true)}}});
    auto s = connect(*fp);
    Events ev = poll_until(s, ended);
    ASSERT_FALSE(ev.empty());
    EXPECT_TRUE(ev.back().starts_with(R"(ConnectionLost("io error: )")) << ev.back();
}

TEST(FakePool, SilentLoginRunsIntoTheAuthorizeTimeout) {
    auto fp = start({Script{{Step::await_login(), Step::answer_login(LoginReply::Silent)}}});
    pool::PoolSessionConfig c;
    c.authorize_ack_timeout = 30ms;
    auto s = connect(*fp, pool::testing::WALLET, c);
    EXPECT_EQ(poll_until(s, ended),
              (Events{"AuthorizeTimeout", "StateChanged(7)", "StateChanged(8)",
                      R"(SessionClosed("authorize ack timeout"))"}));
}

TEST(FakePool, RefusedLogin) {
    auto fp = start({Script{
        {Step::await_login(), Step::answer_login(LoginReply::Error, 24, "unknown wallet")}}});
    auto s = connect(*fp);
    EXPECT_EQ(poll_until(s, ended), (Events{"StateChanged(7)", "StateChanged(8)",
                                            R"(AuthorizationRejected("unknown wallet", 24))"}));
}

TEST(FakePool, EachConnectionRunsItsScriptAndTheTallyIsPerWallet) {
    Job a = sample_job("a1", 1);
    Job b = sample_job("b1", 2);
    b.target.bytes[31] = 0x01;
    auto fp = start({standard_script(a), standard_script(b)});
    {
        auto s = connect(*fp, pool::testing::WALLET);
        poll_until(s, ready);
        ASSERT_TRUE(pool::submit_share(s, "a1", PROOF));
        poll_until(s, settled);
    }
    for (int round = 0; round < 2; ++round) {  // the last script runs again for later connections
        auto s = connect(*fp, pool::testing::WALLET_ZERO);
        poll_until(s, ready);
        EXPECT_EQ(s.current_job->job_id, "b1");
        ASSERT_TRUE(pool::submit_share(s, "b1", PROOF));
        poll_until(s, settled);
    }
    auto tally = fp->tally();
    EXPECT_EQ(tally[std::string(pool::testing::WALLET)].targets,
              std::vector<consensus::U256>{a.target});
    EXPECT_EQ(tally[std::string(pool::testing::WALLET_ZERO)].targets,
              (std::vector<consensus::U256>{b.target, b.target}));
    EXPECT_EQ(fp->connections(), 3u);
}

// A wallet with scripts of its own: its n-th login runs its n-th script, whatever the connection
// order; other wallets keep the connection's script.
TEST(FakePool, AWalletsLoginsRunTheWalletsScripts) {
    Job a = sample_job("a1", 1);
    Job b = sample_job("b1", 2);
    Options o;
    o.scripts = {standard_script(a)};
    o.wallet_scripts[std::string(pool::testing::WALLET_ZERO)] = {
        Script{{Step::await_login(),
                Step::answer_login(LoginReply::Error, 24, "no fee logins today")}},
        standard_script(b)};
    o.max_run = 60s;
    auto fp = std::move(*FakePool::start(std::move(o)));
    struct Case {
        std::string_view wallet;
        Events events;
    };
    const Case cases[] = {
        {pool::testing::WALLET_ZERO,
         {"StateChanged(7)", "StateChanged(8)",
          R"(AuthorizationRejected("no fee logins today", 24))"}},
        {pool::testing::WALLET,
         {"Authorized([])", "StateChanged(3)", "StateChanged(4)", R"(JobReady(Activated, "a1"))"}},
        {pool::testing::WALLET_ZERO,
         {"Authorized([])", "StateChanged(3)", "StateChanged(4)", R"(JobReady(Activated, "b1"))"}},
        {pool::testing::WALLET_ZERO,  // the last script again
         {"Authorized([])", "StateChanged(3)", "StateChanged(4)", R"(JobReady(Activated, "b1"))"}},
    };
    for (const Case& c : cases) {
        auto s = connect(*fp, c.wallet);
        EXPECT_EQ(poll_until(s, [](const pool::PoolSession& x) { return ready(x) || ended(x); }),
                  c.events);
    }
}

TEST(FakePool, StaleAnswerRetiresTheJobForTheClient) {
    auto fp = start({Script{{Step::submit_mode(SubmitReply::Stale), Step::await_login(),
                             Step::answer_login(), Step::notify(sample_job())}}});
    auto s = connect(*fp);
    poll_until(s, ready);
    ASSERT_TRUE(pool::submit_share(s, "j1", PROOF));
    EXPECT_EQ(poll_until(s, settled), (Events{"ShareAnswer(10, Stale)"}));
    EXPECT_EQ(pool::submit_share(s, "j1", PROOF).error().display(),
              "unknown or retired job id: j1");
}

TEST(FakePool, SilentAndLateAnswers) {
    auto fp =
        start({Script{{Step::await_login(), Step::answer_login(), Step::notify(sample_job()),
                       Step::submit_mode(SubmitReply::Error, 120, "Low difficulty share", 60ms)}}});
    pool::PoolSessionConfig c;
    c.share_response_timeout = 10ms;
    auto s = connect(*fp, pool::testing::WALLET, c);
    poll_until(s, ready);
    ASSERT_TRUE(pool::submit_share(s, "j1", PROOF));
    EXPECT_EQ(poll_until(s, settled), (Events{"RequestExpired(10)"}));
    Events late;
    for (int i = 0; i < 5000 && late.empty(); ++i) {
        auto ev = pool::poll_session(s, 1ms);
        ASSERT_TRUE(ev);
        for (const auto& e : *ev) late.push_back(e.describe());
    }
    EXPECT_EQ(
        late,
        (Events{R"(LateAnswer(10, Rejected { code: 120, message: "Low difficulty share" }))"}));
}

TEST(FakePool, RunEndsByItself) {
    auto fp = start({standard_script(sample_job())}, accept_every_proof(), 1s);
    auto s = connect(*fp);
    poll_until(s, ready);
    fp->wait();
    EXPECT_FALSE(fp->running());
    Events ev = poll_until(s, ended);
    ASSERT_FALSE(ev.empty());
    EXPECT_TRUE(ev.back().starts_with("ConnectionLost(")) << ev.back();
}

// A client that reads nothing cannot hold the pool past its run: the pool's sends give up.
TEST(FakePool, RunEndsByItselfWhenTheClientReadsNothing) {
    auto fp = start({Script{{Step::raw(std::string(32u << 20, 'x'))}}}, accept_every_proof(), 1s);
    auto addr = platform::tcp::resolve("127.0.0.1", fp->port()).value().front();
    auto client = platform::tcp::connect(addr, 5s);
    ASSERT_TRUE(client);
    fp->wait();  // hangs here if a blocked send outlives the run
    EXPECT_FALSE(fp->running());
}

TEST(FakePool, ScriptsFromJson) {
    auto v = json::parse(R"({"connections":[{"steps":[
        {"await_login":true},{"login":{"code":24,"message":"no"}},
        {"notify":{"job_id":"j","target":")" +
                         std::string(64, 'f') +
                         R"(","cert_version":3,"height":5,"share_bits":486604799}},
        {"difficulty":2,"object_form":true},{"raw":"x\n"},{"delay_ms":5},{"await_submits":2},
        {"submit":"stale","answer_delay_ms":7},{"submit":{"code":99,"message":"m"}},{"disconnect":"reset"}]}]})");
    ASSERT_TRUE(v);
    auto scripts = scripts_from_json(*v);
    ASSERT_TRUE(scripts) << scripts.error();
    ASSERT_EQ(scripts->size(), 1u);
    const auto& st = (*scripts)[0].steps;
    ASSERT_EQ(st.size(), 10u);
    EXPECT_EQ(st[1].login, LoginReply::Error);
    EXPECT_EQ(st[1].code, 24);
    EXPECT_EQ(st[2].job.cert_version, 3);
    EXPECT_EQ(st[2].job.height, 5u);
    EXPECT_EQ(st[2].job.share_bits, 486604799u);
    EXPECT_EQ(st[3].object_form, true);
    EXPECT_EQ(st[5].duration, 5ms);
    EXPECT_EQ(st[6].count, 2u);
    EXPECT_EQ(st[7].submit, SubmitReply::Stale);
    EXPECT_EQ(st[7].duration, 7ms);
    EXPECT_EQ(st[8].code, 99);
    EXPECT_TRUE(st[9].abortive);

    EXPECT_EQ(
        scripts_from_json(*json::parse(R"({"connections":[{"steps":[{"dance":1}]}]})")).error(),
        "connection 1, step 1: unknown step: dance");
    EXPECT_FALSE(scripts_from_json(
        *json::parse(R"({"connections":[{"steps":[{"notify":{"job_id":"j","header":"00"}}]}]})")));
}

TEST(FakePoolProgram, ServesAScriptAndReportsTheTally) {
    const std::string dir = ::testing::TempDir();
    const std::string script_path = dir + "/fake-pool-script.json";
    const std::string tally_path = dir + "/fake-pool-tally.json";
    {
        std::ofstream f(script_path);
        f << R"({"connections":[{"steps":[{"await_login":true},{"login":"true"},
                 {"notify":{"job_id":"p1","target":")"
          << std::string(64, 'f') << R"("}}]}]})";
    }
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args{ZLV_FAKE_POOL_EXE, "--script", script_path, "--max-seconds", "30",
                                  "--tally",         tally_path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, ZLV_FAKE_POOL_EXE, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);

    std::string first;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') first += c;
    const std::string prefix = "zlv-fake-pool listening on ";
    ASSERT_TRUE(first.starts_with(prefix)) << first;
    auto ep = pool::parse_pool_url(first.substr(prefix.size()));
    ASSERT_TRUE(ep);
    EXPECT_EQ(ep->host, "127.0.0.1");
    auto login =
        pool::build_pool_login(pool::testing::WALLET, "rig", "x", "zlvminer/0.1.7").value();
    {
        auto s = pool::connect_pool(*ep, login, {});
        ASSERT_TRUE(s) << s.error().display();
        poll_until(*s, ready);
        ASSERT_TRUE(pool::submit_share(*s, "p1", PROOF));
        EXPECT_EQ(poll_until(*s, settled), (Events{"ShareAnswer(10, Accepted)"}));
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(out[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream t(tally_path);
    std::stringstream text;
    text << t.rdbuf();
    auto tally = json::parse(text.str());
    ASSERT_TRUE(tally) << text.str();
    const json::Value* w = tally->find(pool::testing::WALLET);
    ASSERT_NE(w, nullptr) << text.str();
    EXPECT_EQ(w->find("accepted")->as_u64(), 1u);
}

// Bad numbers on the command line are usage errors (exit code 2), not a crash.
TEST(FakePoolProgram, RefusesMalformedNumbers) {
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "x"},           {"--port", "70000"},    {"--port", "-1"},
        {"--max-seconds", "soon"}, {"--max-seconds", "0"},
    };
    for (const auto& extra : cases) {
        std::vector<std::string> args{ZLV_FAKE_POOL_EXE};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, ZLV_FAKE_POOL_EXE, &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2)
            << extra[0] << " " << extra[1] << ": " << status;
    }
}

#if ZLV_HAVE_PROOFGEN && defined(ZLV_PROOF_VERIFY_SO)
TEST(FakePoolVerifier, FixtureProofsAreCheckedByTheLibrary) {
    auto check = verifier_library_check(ZLV_PROOF_VERIFY_SO);
    ASSERT_TRUE(check) << check.error();
    auto fx = proofgen::mine_fixture("canonical", 1);
    ASSERT_TRUE(fx) << fx.error();
    Job job;
    job.job_id = "fx";
    job.header = fx->header_pool;
    job.target = fx->share_target;
    job.cert_version = static_cast<std::uint8_t>(fx->cert_version);
    job.share_bits = fx->share_bits;
    auto fp = start({standard_script(job)}, *check);
    auto s = connect(*fp);
    poll_until(s, ready);
    auto payload = pool::check_proof_payload(fx->proof_bytes);
    ASSERT_TRUE(payload);
    ASSERT_TRUE(pool::submit_share(s, "fx", *payload));
    std::vector<std::uint8_t> broken = fx->proof_bytes;
    broken[broken.size() / 2] ^= 1;
    ASSERT_TRUE(pool::submit_share(s, "fx", broken));
    Events ev = poll_until(s, settled);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0], "ShareAnswer(10, Accepted)");
    EXPECT_TRUE(ev[1].starts_with(
        R"(ShareAnswer(11, Rejected { code: 23, message: "invalid proof: status 1: rejected: )"))
        << ev[1];
    auto tally = fp->tally()[std::string(pool::testing::WALLET)];
    EXPECT_EQ(tally.accepted, 1u);
    EXPECT_EQ(tally.rejected, 1u);
    EXPECT_EQ(tally.targets, std::vector<consensus::U256>{fx->share_target});
}
#endif

}  // namespace
}  // namespace zlv::fake_pool
