#include "tools/fake-pool/fake_pool.hpp"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/tcp/tcp.hpp"

namespace zlv::fake_pool {
namespace tcp = platform::tcp;
namespace {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using namespace std::chrono_literals;

// Verifier library signature (verify_plain_proof_ffi), declared here so the pool needs nothing
// of the library but its file.
using VerifyFn = std::uint32_t (*)(const std::uint8_t*, const std::uint8_t*, std::size_t,
                                   std::uint32_t, std::uint32_t, char*);

std::string base64_of(std::span<const std::uint8_t> bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Standard base64 in its one canonical form (re-encoding gives the same text), else none.
std::optional<std::vector<std::uint8_t>> canonical_base64(const std::string& text) {
    if (text.size() % 4 != 0 || text.size() > (1u << 28)) return std::nullopt;
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
    out.resize(static_cast<std::size_t>(n) - pad);
    if (base64_of(out) != text) return std::nullopt;
    return out;
}

std::string line_of(const json::Value& v) { return json::write_compact(v) + "\n"; }

std::string result_line(const json::Value& id, json::Value result) {
    return line_of(json::Object{{"id", id}, {"result", std::move(result)}, {"error", nullptr}});
}

std::string error_line(const json::Value& id, std::int64_t code, const std::string& message) {
    return line_of(json::Object{{"id", id},
                                {"result", nullptr},
                                {"error", json::Object{{"code", code}, {"message", message}}}});
}

}  // namespace

// ---- jobs and checks ----

json::Value Job::notify_params() const {
    json::Object p{{"job_id", job_id},
                   {"incomplete_header_bytes", base64_of(header)},
                   {"target", consensus::to_string(target)},
                   {"cert_version", static_cast<int>(cert_version)}};
    if (height) p.set("height", *height);
    return p;
}

ProofCheck accept_every_proof() {
    return [](const ProofContext&, std::span<const std::uint8_t>) {
        return ProofVerdict{true, {}};
    };
}

std::expected<ProofCheck, std::string> verifier_library_check(const std::string& path) {
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr)
        return std::unexpected(fmt::format("cannot load {}: {}", path, ::dlerror()));
    auto fn = reinterpret_cast<VerifyFn>(::dlsym(lib, "verify_plain_proof_ffi"));
    if (fn == nullptr)
        return std::unexpected(fmt::format("{} has no verify_plain_proof_ffi", path));
    return ProofCheck([fn](const ProofContext& c, std::span<const std::uint8_t> proof) {
        char message[128] = {};
        std::uint32_t status = fn(c.header_number.data(), proof.data(), proof.size(),
                                  c.cert_version, c.share_bits, message);
        message[127] = '\0';
        return ProofVerdict{status == 0, status == 0
                                             ? std::string()
                                             : fmt::format("status {}: {}", status, message)};
    });
}

// ---- steps ----

Step Step::answer_login(LoginReply r, std::int64_t code, std::string message) {
    Step s;
    s.kind = Kind::AnswerLogin;
    s.login = r;
    s.code = code;
    s.message = std::move(message);
    return s;
}
Step Step::notify(Job job) {
    Step s;
    s.kind = Kind::Notify;
    s.job = std::move(job);
    return s;
}
Step Step::set_difficulty(double d, bool object_form) {
    Step s;
    s.kind = Kind::SetDifficulty;
    s.difficulty = d;
    s.object_form = object_form;
    return s;
}
Step Step::raw(std::string bytes) {
    Step s;
    s.kind = Kind::Raw;
    s.bytes = std::move(bytes);
    return s;
}
Step Step::delay(Duration d) {
    Step s;
    s.kind = Kind::Delay;
    s.duration = d;
    return s;
}
Step Step::await_submits(std::uint64_t n) {
    Step s;
    s.kind = Kind::AwaitSubmits;
    s.count = n;
    return s;
}
Step Step::submit_mode(SubmitReply r, std::int64_t code, std::string message,
                       Duration answer_delay) {
    Step s;
    s.kind = Kind::SubmitMode;
    s.submit = r;
    s.code = code;
    s.message = std::move(message);
    s.duration = answer_delay;
    return s;
}
Step Step::disconnect(bool abortive) {
    Step s;
    s.kind = Kind::Disconnect;
    s.abortive = abortive;
    return s;
}

Script standard_script(Job job) {
    return Script{{Step::await_login(), Step::answer_login(), Step::notify(std::move(job))}};
}

// ---- the server ----

struct FakePool::State {
    Options options;
    tcp::Listener listener;
    Instant deadline{};
    std::atomic<bool> stopping{false};

    mutable std::mutex m;
    mutable std::condition_variable changed;
    std::vector<LoginRecord> logins;
    std::vector<SubmitRecord> submits;
    std::map<std::string, Tally> tally;
    std::map<std::string, std::size_t> wallet_logins;  // logins per wallet of wallet_scripts
    std::vector<std::string> lines;
    std::size_t connections = 0;
    bool finished = false;
    std::vector<std::thread> workers;  // joined by the acceptor when the run ends
    std::thread acceptor;
    std::mutex stop_lock;  // one stop() joins the acceptor

    bool over() const { return stopping.load() || Clock::now() >= deadline; }
    void note(const std::function<void()>& f) {
        {
            std::lock_guard lk(m);
            f();
        }
        changed.notify_all();
    }
};

namespace {

using State = FakePool::State;

class Connection {
public:
    Connection(State& st, std::size_t index, tcp::Socket socket)
        : st_(st), index_(index), socket_(std::move(socket)) {
        const auto& scripts = st.options.scripts;
        if (!scripts.empty()) script_ = scripts[std::min(index, scripts.size() - 1)];
    }

    void run() {
        // A client that stops reading must not hold the run past its end: a send that cannot go
        // on for a second ends the connection.
        if (!tcp::set_send_timeout(socket_, 1000)) return;
        step_started_ = Clock::now();
        while (!st_.over()) {
            if (!run_steps()) return;
            if (!send_due_answers()) return;
            Duration wait = 20ms;
            if (auto next = next_wake()) {
                auto left = std::chrono::duration_cast<Duration>(*next - Clock::now());
                wait = std::clamp(left, Duration{0}, wait);
            }
            auto ready = tcp::wait_readable(socket_, wait);
            if (!ready) return;
            if (!*ready) continue;
            std::uint8_t buf[16384];
            auto n = tcp::receive(socket_, buf);
            if (!n || *n == 0) return;  // the client closed or the connection broke
            inbox_.append(reinterpret_cast<const char*>(buf), *n);
            for (auto nl = inbox_.find('\n'); nl != std::string::npos; nl = inbox_.find('\n')) {
                std::string line = inbox_.substr(0, nl);
                inbox_.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!handle_line(line)) return;
            }
        }
    }

private:
    bool send(const std::string& bytes) { return tcp::send_all(socket_, bytes).has_value(); }

    std::optional<Instant> next_wake() const {
        std::optional<Instant> t;
        if (!delayed_.empty()) t = delayed_.front().first;
        if (pc_ < script_.steps.size() && script_.steps[pc_].kind == Step::Kind::Delay) {
            Instant d = step_started_ + script_.steps[pc_].duration;
            t = t ? std::min(*t, d) : d;
        }
        return t;
    }

    // Runs every step that can run now; false when the connection is over.
    bool run_steps() {
        while (pc_ < script_.steps.size()) {
            const Step& s = script_.steps[pc_];
            switch (s.kind) {
                case Step::Kind::AwaitLogin:
                    if (!login_seen_) return true;
                    break;
                case Step::Kind::AnswerLogin:
                    if (!answer_login(s)) return false;
                    break;
                case Step::Kind::Notify:
                    jobs_[s.job.job_id] = s.job;
                    if (!send(line_of(json::Object{{"id", nullptr},
                                                   {"method", "mining.notify"},
                                                   {"params", s.job.notify_params()}}))) {
                        return false;
                    }
                    break;
                case Step::Kind::SetDifficulty: {
                    json::Value params =
                        s.object_form ? json::Value(json::Object{{"difficulty", s.difficulty}})
                                      : json::Value(json::Array{json::Value(s.difficulty)});
                    if (!send(line_of(json::Object{{"id", nullptr},
                                                   {"method", "mining.set_difficulty"},
                                                   {"params", params}}))) {
                        return false;
                    }
                    break;
                }
                case Step::Kind::Raw:
                    if (!send(s.bytes)) return false;
                    break;
                case Step::Kind::Delay:
                    if (Clock::now() < step_started_ + s.duration) return true;
                    break;
                case Step::Kind::AwaitSubmits:
                    if (submits_seen_ < s.count) return true;
                    break;
                case Step::Kind::SubmitMode: mode_ = s; break;
                case Step::Kind::Disconnect:
                    if (s.abortive) {
                        ::linger l{1, 0};  // close with a reset
                        ::setsockopt(socket_.native(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
                    }
                    socket_ = tcp::Socket();
                    return false;
            }
            ++pc_;
            step_started_ = Clock::now();
        }
        return true;
    }

    bool answer_login(const Step& s) {
        const json::Value id = authorize_id_ ? *authorize_id_ : json::Value(1);
        switch (s.login) {
            case LoginReply::True: return send(result_line(id, true));
            case LoginReply::Object:
                return send(result_line(
                    id, json::Object{{"authorized", true}, {"compress", json::Array{}}}));
            case LoginReply::False: return send(result_line(id, false));
            case LoginReply::Error: return send(error_line(id, s.code, s.message));
            case LoginReply::Silent: return true;
        }
        return true;
    }

    bool send_due_answers() {
        while (!delayed_.empty() && delayed_.front().first <= Clock::now()) {
            if (!send(delayed_.front().second)) return false;
            delayed_.pop_front();
        }
        return true;
    }

    bool handle_line(const std::string& line) {
        st_.note([&] { st_.lines.push_back(line); });
        auto v = json::parse(line);
        if (!v || !v->is_object()) return true;
        const json::Value* method = v->find("method");
        const json::Value id = v->find("id") ? *v->find("id") : json::Value{};
        if (method == nullptr || !method->is_string()) return true;
        const json::Value* params = v->find("params");
        if (*method->as_string() == "mining.authorize") {
            auto text = [&](const char* key) {
                const json::Value* f = params ? params->find(key) : nullptr;
                return f && f->is_string() ? *f->as_string() : std::string();
            };
            wallet_ = text("wallet");
            worker_ = text("worker");
            authorize_id_ = id;
            login_seen_ = true;
            const auto by_wallet = st_.options.wallet_scripts.find(wallet_);
            const bool switch_script = !script_by_wallet_ &&
                                       by_wallet != st_.options.wallet_scripts.end() &&
                                       !by_wallet->second.empty();
            std::size_t nth = 0;
            st_.note([&] {
                st_.logins.push_back(
                    LoginRecord{index_, wallet_, worker_, text("pass"), text("agent")});
                if (switch_script) nth = st_.wallet_logins[wallet_]++;
            });
            if (switch_script) {
                script_by_wallet_ = true;
                script_ = by_wallet->second[std::min(nth, by_wallet->second.size() - 1)];
                pc_ = 0;
                step_started_ = Clock::now();
            }
            return true;
        }
        if (*method->as_string() == "mining.submit") return handle_submit(id, params);
        return true;
    }

    bool handle_submit(const json::Value& id, const json::Value* params) {
        ++submits_seen_;
        const json::Value* jid = params ? params->find("job_id") : nullptr;
        const json::Value* proof_text = params ? params->find("plain_proof") : nullptr;
        SubmitRecord rec;
        rec.connection = index_;
        rec.id = id.as_u64().value_or(0);
        rec.wallet = wallet_;
        rec.job_id = jid && jid->is_string() ? *jid->as_string() : std::string();
        const Job* job = jobs_.contains(rec.job_id) ? &jobs_[rec.job_id] : nullptr;

        std::string answer;
        switch (mode_.submit) {
            case SubmitReply::Verify: answer = verify(id, job, proof_text, rec); break;
            case SubmitReply::Accept:
                rec.accepted = true;
                answer = result_line(id, true);
                break;
            case SubmitReply::Stale: answer = error_line(id, 21, "stale share"); break;
            case SubmitReply::Duplicate: answer = error_line(id, 22, "duplicate share"); break;
            case SubmitReply::Error: answer = error_line(id, mode_.code, mode_.message); break;
            case SubmitReply::Silent: break;
        }
        rec.answer = answer;
        st_.note([&] {
            Tally& t = st_.tally[rec.wallet];
            if (rec.accepted) {
                ++t.accepted;
                t.targets.push_back(job ? job->target : consensus::U256{});
            } else if (!answer.empty()) {
                ++t.rejected;
            }
            st_.submits.push_back(rec);
        });
        if (answer.empty()) return true;
        if (mode_.duration > Duration{0}) {
            delayed_.emplace_back(Clock::now() + mode_.duration, std::move(answer));
            return true;
        }
        return send(answer);
    }

    std::string verify(const json::Value& id, const Job* job, const json::Value* proof_text,
                       SubmitRecord& rec) {
        if (job == nullptr) return error_line(id, 21, "job not found");
        if (proof_text == nullptr || !proof_text->is_string())
            return error_line(id, 20, "plain_proof is missing");
        auto proof = canonical_base64(*proof_text->as_string());
        if (!proof) return error_line(id, 20, "plain_proof is not canonical base64");
        std::string key = rec.job_id + '\0' + std::string(proof->begin(), proof->end());
        if (!seen_.insert(std::move(key)).second) return error_line(id, 22, "duplicate share");

        ProofContext c;
        c.wallet = wallet_;
        c.worker = worker_;
        c.job_id = job->job_id;
        c.header_pool = job->header;
        c.header_number =
            consensus::header_number_bytes(consensus::header_from_pool_bytes(job->header));
        c.cert_version = job->cert_version;
        c.target = job->target;
        c.share_bits = job->share_bits ? *job->share_bits
                                       : (consensus::u256_is_zero(job->target)
                                              ? 0
                                              : consensus::compact_from_u256(job->target));
        ProofVerdict verdict = st_.options.check(c, *proof);
        if (!verdict.valid) return error_line(id, 23, "invalid proof: " + verdict.message);
        rec.accepted = true;
        return result_line(id, true);
    }

    State& st_;
    std::size_t index_;
    tcp::Socket socket_;
    Script script_;
    std::size_t pc_ = 0;
    Instant step_started_{};
    std::string inbox_;
    bool login_seen_ = false;
    bool script_by_wallet_ = false;
    std::optional<json::Value> authorize_id_;
    std::string wallet_, worker_;
    std::map<std::string, Job> jobs_;
    std::set<std::string> seen_;
    Step mode_ = Step::submit_mode(SubmitReply::Verify);
    std::uint64_t submits_seen_ = 0;
    std::deque<std::pair<Instant, std::string>> delayed_;
};

void accept_loop(State& st) {
    while (!st.over()) {
        auto s = tcp::accept(st.listener, 20ms);
        if (!s) break;
        if (!s->has_value()) continue;
        std::size_t index;
        {
            std::lock_guard lk(st.m);
            index = st.connections++;
        }
        st.changed.notify_all();
        std::thread t([&st, index, sock = std::move(**s)]() mutable {
            Connection(st, index, std::move(sock)).run();
        });
        std::lock_guard lk(st.m);
        st.workers.push_back(std::move(t));
    }
    std::vector<std::thread> workers;
    {
        std::lock_guard lk(st.m);
        workers.swap(st.workers);
    }
    st.stopping = true;
    for (auto& w : workers) w.join();
    st.note([&] { st.finished = true; });
}

}  // namespace

std::expected<std::unique_ptr<FakePool>, std::string> FakePool::start(Options options) {
    auto listener = tcp::listen_loopback(options.port);
    if (!listener) return std::unexpected("cannot listen on 127.0.0.1: " + listener.error().text);
    auto st = std::make_shared<State>();
    st->options = std::move(options);
    if (!st->options.check) st->options.check = accept_every_proof();
    st->listener = std::move(*listener);
    st->deadline = Clock::now() +
                   std::clamp(st->options.max_run, Duration{0}, Duration{std::chrono::hours(24)});
    st->acceptor = std::thread(accept_loop, std::ref(*st));
    return std::unique_ptr<FakePool>(new FakePool(std::move(st)));
}

FakePool::~FakePool() { stop(); }

std::uint16_t FakePool::port() const { return s_->listener.port(); }
std::string FakePool::url() const { return fmt::format("stratum+tcp://127.0.0.1:{}", port()); }

void FakePool::stop() {
    s_->stopping = true;
    std::lock_guard lk(s_->stop_lock);
    if (s_->acceptor.joinable()) s_->acceptor.join();
}

void FakePool::wait() {
    {
        std::unique_lock lk(s_->m);
        s_->changed.wait(lk, [&] { return s_->finished; });
    }
    stop();
}

bool FakePool::running() const {
    std::lock_guard lk(s_->m);
    return !s_->finished;
}

std::vector<LoginRecord> FakePool::logins() const {
    std::lock_guard lk(s_->m);
    return s_->logins;
}
std::vector<SubmitRecord> FakePool::submits() const {
    std::lock_guard lk(s_->m);
    return s_->submits;
}
std::map<std::string, Tally> FakePool::tally() const {
    std::lock_guard lk(s_->m);
    return s_->tally;
}
std::vector<std::string> FakePool::received_lines() const {
    std::lock_guard lk(s_->m);
    return s_->lines;
}
std::size_t FakePool::connections() const {
    std::lock_guard lk(s_->m);
    return s_->connections;
}

bool FakePool::wait_until(const std::function<bool(const FakePool&)>& pred,
                          Duration timeout) const {
    const Instant until = Clock::now() + timeout;
    std::unique_lock lk(s_->m);
    for (;;) {
        lk.unlock();
        if (pred(*this)) return true;
        lk.lock();
        if (s_->finished || Clock::now() >= until) break;
        s_->changed.wait_until(lk, std::min(until, Clock::now() + 20ms));
    }
    lk.unlock();
    return pred(*this);
}

json::Value FakePool::tally_json() const {
    json::Object out;
    for (const auto& [wallet, t] : tally()) {
        json::Array targets;
        for (const auto& x : t.targets) targets.emplace_back(consensus::to_string(x));
        out.set(wallet, json::Object{{"accepted", t.accepted},
                                     {"rejected", t.rejected},
                                     {"targets", std::move(targets)}});
    }
    return out;
}

// ---- scripts from JSON ----

namespace {

std::expected<consensus::HeaderBytes, std::string> header_from_hex(const std::string& hex) {
    consensus::HeaderBytes h{};
    if (hex.size() != 2 * h.size()) return std::unexpected("header must be 152 hex digits");
    for (std::size_t i = 0; i < h.size(); ++i) {
        unsigned v = 0;
        for (int k = 0; k < 2; ++k) {
            char c = hex[2 * i + k];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0) return std::unexpected("header must be 152 hex digits");
            v = v * 16 + static_cast<unsigned>(d);
        }
        h[i] = static_cast<std::uint8_t>(v);
    }
    return h;
}

std::expected<consensus::U256, std::string> target_from_hex(const std::string& hex) {
    consensus::U256 t;
    if (hex.size() != 64) return std::unexpected("target must be 64 hex digits");
    for (std::size_t i = 0; i < 32; ++i) {
        unsigned v = 0;
        for (int k = 0; k < 2; ++k) {
            char c = hex[2 * i + k];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0) return std::unexpected("target must be 64 hex digits");
            v = v * 16 + static_cast<unsigned>(d);
        }
        t.bytes[31 - i] = static_cast<std::uint8_t>(v);
    }
    return t;
}

std::expected<Job, std::string> job_from_json(const json::Value& v) {
    if (!v.is_object()) return std::unexpected("notify wants an object");
    Job j;
    const json::Value* id = v.find("job_id");
    if (!id || !id->is_string()) return std::unexpected("notify.job_id must be a string");
    j.job_id = *id->as_string();
    const json::Value* h = v.find("header");
    if (h && h->is_string()) {
        auto hb = header_from_hex(*h->as_string());
        if (!hb) return std::unexpected(hb.error());
        j.header = *hb;
    } else if (h) {
        return std::unexpected("notify.header must be 152 hex digits");
    }
    j.target.bytes.fill(0xFF);
    if (const json::Value* t = v.find("target")) {
        if (!t->is_string()) return std::unexpected("notify.target must be 64 hex digits");
        auto tb = target_from_hex(*t->as_string());
        if (!tb) return std::unexpected(tb.error());
        j.target = *tb;
    }
    if (const json::Value* c = v.find("cert_version")) {
        auto n = c->as_u64();
        if (!n || *n < 1 || *n > 3) return std::unexpected("notify.cert_version must be 1, 2 or 3");
        j.cert_version = static_cast<std::uint8_t>(*n);
    }
    if (const json::Value* ht = v.find("height")) {
        auto n = ht->as_u64();
        if (!n || *n > 0xFFFFFFFFu) return std::unexpected("notify.height must be a u32");
        j.height = static_cast<std::uint32_t>(*n);
    }
    if (const json::Value* b = v.find("share_bits")) {
        auto n = b->as_u64();
        if (!n || *n > 0xFFFFFFFFu) return std::unexpected("notify.share_bits must be a u32");
        j.share_bits = static_cast<std::uint32_t>(*n);
    }
    return j;
}

std::expected<Step, std::string> step_from_json(const json::Value& v) {
    const json::Object* o = v.as_object();
    if (!o || o->empty()) return std::unexpected("a step is an object with one action");
    const auto& [key, val] = o->members().front();
    auto ms = [](const json::Value* x) {
        return x && x->as_u64() ? Duration(std::chrono::milliseconds(*x->as_u64())) : Duration{};
    };
    if (key == "await_login") return Step::await_login();
    if (key == "login") {
        if (const std::string* s = val.as_string()) {
            if (*s == "true") return Step::answer_login(LoginReply::True);
            if (*s == "object") return Step::answer_login(LoginReply::Object);
            if (*s == "false") return Step::answer_login(LoginReply::False);
            if (*s == "silent") return Step::answer_login(LoginReply::Silent);
        } else if (val.is_object() && val.find("code") && val.find("code")->as_i64()) {
            const json::Value* m = val.find("message");
            return Step::answer_login(LoginReply::Error, *val.find("code")->as_i64(),
                                      m && m->is_string() ? *m->as_string() : std::string());
        }
        return std::unexpected(
            "login is \"true\", \"object\", \"false\", \"silent\" or {\"code\", \"message\"}");
    }
    if (key == "notify") {
        auto j = job_from_json(val);
        if (!j) return std::unexpected(j.error());
        return Step::notify(std::move(*j));
    }
    if (key == "difficulty") {
        auto d = val.as_double();
        if (!d) return std::unexpected("difficulty must be a number");
        const json::Value* f = o->find("object_form");
        return Step::set_difficulty(*d, f && f->is_bool() && *f->as_bool());
    }
    if (key == "raw") {
        if (!val.is_string()) return std::unexpected("raw must be a string");
        return Step::raw(*val.as_string());
    }
    if (key == "delay_ms") {
        if (!val.as_u64()) return std::unexpected("delay_ms must be a whole number");
        return Step::delay(ms(&val));
    }
    if (key == "await_submits") {
        if (!val.as_u64()) return std::unexpected("await_submits must be a whole number");
        return Step::await_submits(*val.as_u64());
    }
    if (key == "submit") {
        Duration delay = ms(o->find("answer_delay_ms"));
        if (const std::string* s = val.as_string()) {
            if (*s == "verify") return Step::submit_mode(SubmitReply::Verify, 0, {}, delay);
            if (*s == "accept") return Step::submit_mode(SubmitReply::Accept, 0, {}, delay);
            if (*s == "stale") return Step::submit_mode(SubmitReply::Stale, 0, {}, delay);
            if (*s == "duplicate") return Step::submit_mode(SubmitReply::Duplicate, 0, {}, delay);
            if (*s == "silent") return Step::submit_mode(SubmitReply::Silent, 0, {}, delay);
        } else if (val.is_object() && val.find("code") && val.find("code")->as_i64()) {
            const json::Value* m = val.find("message");
            return Step::submit_mode(SubmitReply::Error, *val.find("code")->as_i64(),
                                     m && m->is_string() ? *m->as_string() : std::string(), delay);
        }
        return std::unexpected(
            "submit is \"verify\", \"accept\", \"stale\", \"duplicate\", \"silent\" or {\"code\", "
            "\"message\"}");
    }
    if (key == "disconnect") {
        const std::string* s = val.as_string();
        return Step::disconnect(s && *s == "reset");
    }
    return std::unexpected("unknown step: " + key);
}

}  // namespace

std::expected<std::vector<Script>, std::string> scripts_from_json(const json::Value& v) {
    const json::Value* list = v.is_array() ? &v : v.find("connections");
    if (!list || !list->is_array())
        return std::unexpected("a script is {\"connections\": [{\"steps\": [...]}, ...]}");
    std::vector<Script> out;
    for (const auto& c : *list->as_array()) {
        const json::Value* steps = c.find("steps");
        if (!steps || !steps->is_array())
            return std::unexpected("each connection has \"steps\": [...]");
        Script s;
        for (const auto& st : *steps->as_array()) {
            auto step = step_from_json(st);
            if (!step)
                return std::unexpected(fmt::format("connection {}, step {}: {}", out.size() + 1,
                                                   s.steps.size() + 1, step.error()));
            s.steps.push_back(std::move(*step));
        }
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace zlv::fake_pool
