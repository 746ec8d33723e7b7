// A scripted test pool on 127.0.0.1: it answers logins, sends jobs and difficulty changes, waits,
// sends garbage and disconnects as a script says, and answers each "mining.submit" after decoding
// the proof and checking it on its own (by default with the verifier library), keeping a tally of
// accepted shares per wallet. Every run ends by itself after a bounded time.
//
// It speaks the pool protocol with its own reading and writing (the shared JSON type, OpenSSL's
// base64), so it checks the pool client rather than repeating it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "consensus/header.hpp"
#include "consensus/target.hpp"

namespace zlv::fake_pool {

using Duration = std::chrono::nanoseconds;

// One job the pool announces.
struct Job {
    std::string job_id;
    consensus::HeaderBytes header{};  // the pool form, as sent in "incomplete_header_bytes"
    consensus::U256 target;           // sent as 64 hex digits
    std::uint8_t cert_version = 2;
    std::optional<std::uint32_t> height;
    // The verifier's share bits; none: the compact form of the target.
    std::optional<consensus::CompactTarget> share_bits;

    json::Value notify_params() const;
};

// What the proof check is given for one submitted share.
struct ProofContext {
    std::string wallet;
    std::string worker;
    std::string job_id;
    consensus::HeaderBytes header_pool{};
    consensus::HeaderBytes header_number{};  // the form the verifier library takes
    std::uint32_t cert_version = 0;
    consensus::U256 target;
    consensus::CompactTarget share_bits = 0;
};

struct ProofVerdict {
    bool valid = false;
    std::string message;  // why not
};

using ProofCheck =
    std::function<ProofVerdict(const ProofContext&, std::span<const std::uint8_t> proof)>;

// Every proof is valid.
ProofCheck accept_every_proof();
// Loads the verifier library by full path and checks with its verify_plain_proof_ffi. The
// library stays loaded for the life of the process.
std::expected<ProofCheck, std::string> verifier_library_check(const std::string& path);

enum class LoginReply : std::uint8_t {
    True,    // "result": true
    Object,  // "result": {"authorized": true, "compress": []}
    False,   // "result": false
    Error,   // "error": {"code", "message"}
    Silent,  // no answer at all
};

enum class SubmitReply : std::uint8_t {
    Verify,     // decode and check the proof, then accept or reject (the default)
    Accept,     // "result": true without looking
    Stale,      // code 21
    Duplicate,  // code 22
    Error,      // the given code and message
    Silent,     // never answer
};

struct Step {
    enum class Kind : std::uint8_t {
        AwaitLogin,     // until "mining.authorize" has arrived
        AnswerLogin,    // login, code, message
        Notify,         // job
        SetDifficulty,  // difficulty, as [d] or with `object_form` as {"difficulty": d}
        Raw,            // bytes sent exactly as given (garbage, partial lines)
        Delay,          // duration
        AwaitSubmits,   // until `count` submissions have arrived on this connection
        SubmitMode,     // submit, code, message, duration (answer delay)
        Disconnect,     // orderly close; with `abortive` a reset
    };
    Kind kind = Kind::AwaitLogin;
    LoginReply login = LoginReply::True;
    SubmitReply submit = SubmitReply::Verify;
    std::int64_t code = 0;
    std::string message;
    Job job;
    double difficulty = 0;
    bool object_form = false;
    std::string bytes;
    Duration duration{};
    std::uint64_t count = 0;
    bool abortive = false;

    static Step await_login() { return Step{}; }
    static Step answer_login(LoginReply r = LoginReply::True, std::int64_t code = 0,
                             std::string message = {});
    static Step notify(Job job);
    static Step set_difficulty(double d, bool object_form = false);
    static Step raw(std::string bytes);
    static Step delay(Duration d);
    static Step await_submits(std::uint64_t n);
    static Step submit_mode(SubmitReply r, std::int64_t code = 0, std::string message = {},
                            Duration answer_delay = {});
    static Step disconnect(bool abortive = false);
};

// The steps of one connection. After the last step the pool keeps serving the connection
// (answering submissions) until the client closes it or the run ends.
struct Script {
    std::vector<Step> steps;
};

// Login, one job, then answering submissions after checking them.
Script standard_script(Job job);

struct LoginRecord {
    std::size_t connection = 0;
    std::string wallet, worker, password, agent;
};

struct SubmitRecord {
    std::size_t connection = 0;
    std::uint64_t id = 0;
    std::string wallet;
    std::string job_id;
    bool accepted = false;
    std::string answer;  // the answer line sent, or empty when none was sent
};

struct Tally {
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    std::vector<consensus::U256> targets;  // the job target of each accepted share, in order
};

struct Options {
    std::uint16_t port = 0;  // 0: the system picks one
    // Connection i runs scripts[i]; later connections run the last script again.
    std::vector<Script> scripts;
    // By login wallet: the n-th connection that logs in with a wallet listed here leaves its own
    // script at the login and runs the wallet's n-th script from its start (a leading AwaitLogin
    // passes at once); later logins with that wallet run the last one again.
    std::map<std::string, std::vector<Script>> wallet_scripts;
    ProofCheck check = accept_every_proof();
    Duration max_run = std::chrono::seconds(60);  // the run ends by itself after this
};

class FakePool {
public:
    // Listens on 127.0.0.1 and serves until stop(), destruction or the end of max_run.
    static std::expected<std::unique_ptr<FakePool>, std::string> start(Options options);
    ~FakePool();
    FakePool(const FakePool&) = delete;
    FakePool& operator=(const FakePool&) = delete;

    std::uint16_t port() const;
    std::string url() const;  // "stratum+tcp://127.0.0.1:<port>"

    void stop();
    // Blocks until the run has ended (stop(), max_run).
    void wait();
    bool running() const;

    // What happened so far (copies).
    std::vector<LoginRecord> logins() const;
    std::vector<SubmitRecord> submits() const;
    std::map<std::string, Tally> tally() const;
    std::vector<std::string> received_lines() const;
    std::size_t connections() const;

    // Waits until pred holds for this pool (checked on every change) or the time-out passes.
    bool wait_until(const std::function<bool(const FakePool&)>& pred, Duration timeout) const;

    // The tally as JSON: {"<wallet>": {"accepted": n, "rejected": n, "targets": ["<hex>", ...]}}.
    json::Value tally_json() const;

    struct State;

private:
    explicit FakePool(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
};

// Scripts from JSON, the stand-alone program's --script file (its --help shows the format).
std::expected<std::vector<Script>, std::string> scripts_from_json(const json::Value& v);

}  // namespace zlv::fake_pool
