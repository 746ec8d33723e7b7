#include "app/gpu_power/power.hpp"

#include <algorithm>
#include <climits>
#include <utility>

#include <fmt/format.h>

#include "app/gpu_power/helper_args.hpp"
#include "common/text/utf8.hpp"
#include "platform/elevation/elevation.hpp"
#include "platform/fs/whole_file.hpp"
#include "platform/process/process.hpp"

namespace zlv::gpu_power {

namespace {

using json::Array;
using json::Object;
using json::Value;

template <class T>
Value opt(const std::optional<T>& v) {
    return v ? Value(*v) : Value(nullptr);
}

std::optional<unsigned> read_mw(nvml::DeviceGetMilliwattsFn entry, nvml::Device d) {
    unsigned v = 0;
    if (entry == nullptr || entry(d, &v) != nvml::SUCCESS) return std::nullopt;
    return v;
}

std::optional<std::uint32_t> read_clock(nvml::DeviceGetClockFn entry, nvml::Device d,
                                        unsigned type) {
    unsigned v = 0;
    if (entry == nullptr || entry(d, type, &v) != nvml::SUCCESS) return std::nullopt;
    return v;
}

std::optional<std::pair<unsigned, unsigned>> read_limit_range(const NvmlControlApi& api,
                                                              nvml::Device d) {
    unsigned lo = 0;
    unsigned hi = 0;
    if (api.get_power_limit_range == nullptr ||
        api.get_power_limit_range(d, &lo, &hi) != nvml::SUCCESS)
        return std::nullopt;
    return std::pair{lo, hi};
}

template <class T>
std::expected<std::optional<T>, Error> field(const Object& o, const char* key) {
    const Value* v = o.find(key);
    if (v == nullptr || v->is_null()) return std::optional<T>{};
    if constexpr (std::is_signed_v<T>) {
        auto i = v->as_i64();
        if (i && *i >= INT32_MIN && *i <= INT32_MAX) return std::optional<T>{static_cast<T>(*i)};
    } else {
        auto u = v->as_u64();
        if (u && *u <= UINT32_MAX) return std::optional<T>{static_cast<T>(*u)};
    }
    return std::unexpected(
        Error{fmt::format("invalid value for field `{}`: expected a {}-bit {} integer", key, 32,
                          std::is_signed_v<T> ? "signed" : "unsigned")});
}

// One request's power-limit step; nothing when no target can be found.
void apply_power_limit(const NvmlControlApi& api, nvml::Device d, const DeviceRequest& r,
                       DeviceOutcome& out) {
    std::uint32_t target = 0;
    if (r.power_limit_w) {
        const std::uint64_t mw = std::uint64_t{*r.power_limit_w} * 1000;
        target = static_cast<std::uint32_t>(std::min<std::uint64_t>(mw, UINT32_MAX));
    } else if (auto def = read_mw(api.get_default_power_limit, d)) {
        target = *def;
    } else {
        return;
    }
    auto fail = [&](std::string text) {
        out.ok = false;
        out.messages.push_back(StepError{"power limit", std::move(text)}.message());
    };
    auto range = read_limit_range(api, d);
    if (!range || api.set_power_limit == nullptr) return fail(NOT_SUPPORTED_TEXT);
    if (target < range->first || target > range->second)
        return fail(fmt::format("{} W is outside {}\u2013{} W", target / 1000, range->first / 1000,
                                range->second / 1000));
    if (nvml::Return s = api.set_power_limit(d, target); s != nvml::SUCCESS)
        return fail(gpu_power_error_text(s));
    out.messages.push_back(fmt::format("power limit {} W", target / 1000));
}

void apply_memory_clock(const NvmlControlApi& api, nvml::Device d, const DeviceRequest& r,
                        DeviceOutcome& out) {
    auto fail = [&](const char* label, std::string text) {
        out.ok = false;
        out.messages.push_back(StepError{label, std::move(text)}.message());
    };
    if (!r.memory_clock_mhz) {
        if (api.unlock_memory_clocks == nullptr) return;
        nvml::Return s = api.unlock_memory_clocks(d);
        if (s != nvml::SUCCESS && s != nvml::ERROR_NOT_SUPPORTED)
            fail("memory clock reset", gpu_power_error_text(s));
        return;
    }
    const std::uint32_t mhz = *r.memory_clock_mhz;
    auto list = supported_clocks(api.get_memory_clocks, d);
    if (api.lock_memory_clocks == nullptr) return fail("memory clock", NOT_SUPPORTED_TEXT);
    if (std::find(list.begin(), list.end(), mhz) == list.end())
        return fail("memory clock", fmt::format("{} MHz is not a supported memory clock", mhz));
    if (nvml::Return s = api.lock_memory_clocks(d, mhz, mhz); s != nvml::SUCCESS)
        return fail("memory clock", gpu_power_error_text(s));
    out.messages.push_back(fmt::format("memory clock {} MHz", mhz));
}

GpuPowerState read_state(const NvmlControlApi& api, std::uint32_t index, nvml::Device d) {
    GpuPowerState s;
    s.index = index;
    auto range = read_limit_range(api, d);
    s.memory_clocks_mhz = supported_clocks(api.get_memory_clocks, d);
    std::optional<std::pair<std::uint32_t, std::uint32_t>> graphics;
    if (!s.memory_clocks_mhz.empty())
        graphics = graphics_clock_range(api.get_graphics_clocks, d, s.memory_clocks_mhz.front());
    unsigned long long reasons = 0;
    s.power_capped = api.get_event_reasons != nullptr &&
                     api.get_event_reasons(d, &reasons) == nvml::SUCCESS &&
                     (reasons & nvml::CLOCKS_EVENT_SW_POWER_CAP) != 0;

    // The first non-zero offset among P-states 0..2 wins; otherwise the first readable one.
    std::optional<nvml::ClockOffset> taken;
    for (std::uint32_t p = 0; p < 3; ++p) {
        auto r = read_clock_offset(api.read_clock_offsets, d, p);
        if (!r) continue;
        if (!taken || r->offset_mhz != 0) taken = r;
        if (r->offset_mhz != 0) break;
    }
    if (taken) {
        s.core_offset_mhz = taken->offset_mhz;
        s.core_offset_max_mhz = std::min(taken->max_offset_mhz, MAX_CORE_OFFSET_MHZ);
    }

    s.uuid = device_uuid(api, d);
    s.name = device_name(api, d);
    if (auto v = read_mw(api.get_power_limit, d)) s.power_limit_w = *v / 1000.0;
    if (auto v = read_mw(api.get_default_power_limit, d)) s.default_limit_w = *v / 1000.0;
    if (range) {
        s.min_limit_w = range->first / 1000.0;
        s.max_limit_w = range->second / 1000.0;
    }
    if (auto v = read_mw(api.get_power_draw, d)) s.power_draw_w = *v / 1000.0;
    if (auto v = read_clock(api.get_clock, d, nvml::CLOCK_MEM); v && *v != 0)
        s.memory_clock_mhz = v;
    if (auto v = read_clock(api.get_clock, d, nvml::CLOCK_GRAPHICS); v && *v != 0)
        s.core_clock_mhz = v;
    if (auto v = read_clock(api.get_max_clock, d, nvml::CLOCK_GRAPHICS); v && *v != 0)
        s.core_max_clock_mhz = v;
    else if (graphics) s.core_max_clock_mhz = graphics->second;
    if (graphics) s.core_min_clock_mhz = graphics->first;

    s.can_lock_memory = api.lock_memory_clocks != nullptr && s.memory_clocks_mhz.size() > 1;
    s.can_cap_core = api.lock_graphics_clocks != nullptr && graphics.has_value();
    s.can_offset_core = api.write_clock_offsets != nullptr && api.lock_graphics_clocks != nullptr &&
                        taken && graphics && taken->max_offset_mhz > 0;
    return s;
}

}  // namespace

// ---- JSON ----

Value to_json(const DeviceRequest& r) {
    return Object{{"uuid", r.uuid},
                  {"power_limit_w", opt(r.power_limit_w)},
                  {"memory_clock_mhz", opt(r.memory_clock_mhz)},
                  {"core_clock_cap_mhz", opt(r.core_clock_cap_mhz)},
                  {"core_offset_mhz", opt(r.core_offset_mhz)}};
}

Value to_json(const DeviceOutcome& o) {
    Array messages;
    for (const auto& m : o.messages) messages.emplace_back(m);
    return Object{{"uuid", o.uuid}, {"ok", o.ok}, {"messages", std::move(messages)}};
}

Value to_json(const GpuPowerState& s) {
    Array clocks;
    for (auto c : s.memory_clocks_mhz) clocks.emplace_back(c);
    return Object{{"index", s.index},
                  {"uuid", s.uuid},
                  {"name", s.name},
                  {"power_limit_w", opt(s.power_limit_w)},
                  {"default_limit_w", opt(s.default_limit_w)},
                  {"min_limit_w", opt(s.min_limit_w)},
                  {"max_limit_w", opt(s.max_limit_w)},
                  {"power_draw_w", opt(s.power_draw_w)},
                  {"memory_clock_mhz", opt(s.memory_clock_mhz)},
                  {"memory_clocks_mhz", std::move(clocks)},
                  {"core_clock_mhz", opt(s.core_clock_mhz)},
                  {"core_max_clock_mhz", opt(s.core_max_clock_mhz)},
                  {"core_min_clock_mhz", opt(s.core_min_clock_mhz)},
                  {"core_offset_mhz", opt(s.core_offset_mhz)},
                  {"core_offset_max_mhz", opt(s.core_offset_max_mhz)},
                  {"power_capped", s.power_capped},
                  {"can_lock_memory", s.can_lock_memory},
                  {"can_cap_core", s.can_cap_core},
                  {"can_offset_core", s.can_offset_core}};
}

std::string write_requests(std::span<const DeviceRequest> requests) {
    Array list;
    for (const auto& r : requests) list.push_back(to_json(r));
    return json::write_compact(Value(std::move(list)), json::KeyOrder::as_given);
}

std::expected<std::vector<DeviceRequest>, Error> parse_requests(const Value& v) {
    const Array* list = v.as_array();
    if (list == nullptr)
        return std::unexpected(Error{"invalid type: expected a sequence of struct DeviceRequest"});
    std::vector<DeviceRequest> out;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const Object* o = (*list)[i].as_object();
        auto at = [&](std::string text) {
            return Error{fmt::format("struct DeviceRequest at index {}: {}", i, text)};
        };
        if (o == nullptr) return std::unexpected(at("invalid type: expected an object"));
        DeviceRequest r;
        const Value* uuid = o->find("uuid");
        if (uuid == nullptr) return std::unexpected(at("missing field `uuid`"));
        if (!uuid->is_string())
            return std::unexpected(at("invalid type for field `uuid`: expected a string"));
        r.uuid = *uuid->as_string();
        auto p = field<std::uint32_t>(*o, "power_limit_w");
        auto m = field<std::uint32_t>(*o, "memory_clock_mhz");
        auto c = field<std::uint32_t>(*o, "core_clock_cap_mhz");
        auto f = field<std::int32_t>(*o, "core_offset_mhz");
        for (const Error* e : {p ? nullptr : &p.error(), m ? nullptr : &m.error(),
                               c ? nullptr : &c.error(), f ? nullptr : &f.error()})
            if (e != nullptr) return std::unexpected(at(e->text));
        r.power_limit_w = *p;
        r.memory_clock_mhz = *m;
        r.core_clock_cap_mhz = *c;
        r.core_offset_mhz = *f;
        out.push_back(std::move(r));
    }
    return out;
}

std::expected<std::vector<DeviceOutcome>, Error> parse_outcomes(const Value& v) {
    const Array* list = v.as_array();
    if (list == nullptr)
        return std::unexpected(Error{"invalid type: expected a sequence of struct DeviceOutcome"});
    std::vector<DeviceOutcome> out;
    for (std::size_t i = 0; i < list->size(); ++i) {
        auto bad = [&](const char* what) {
            return std::unexpected(
                Error{fmt::format("struct DeviceOutcome at index {}: {}", i, what)});
        };
        const Value& e = (*list)[i];
        const Value* uuid = e.find("uuid");
        const Value* ok = e.find("ok");
        const Value* messages = e.find("messages");
        if (!e.is_object()) return bad("invalid type: expected an object");
        if (uuid == nullptr || !uuid->is_string()) return bad("field `uuid` must be a string");
        if (ok == nullptr || !ok->is_bool()) return bad("field `ok` must be a boolean");
        if (messages == nullptr || !messages->is_array())
            return bad("field `messages` must be a sequence");
        DeviceOutcome o{*uuid->as_string(), *ok->as_bool(), {}};
        for (const Value& m : *messages->as_array()) {
            if (!m.is_string()) return bad("field `messages` must hold strings");
            o.messages.push_back(*m.as_string());
        }
        out.push_back(std::move(o));
    }
    return out;
}

// ---- NVML ----

std::expected<std::vector<DeviceOutcome>, Error> apply_device_requests(
    std::span<const DeviceRequest> requests) {
    if (requests.size() > MAX_DEVICE_REQUESTS)
        return std::unexpected(Error{"too many GPUs in one request"});
    auto api = load_nvml();
    if (!api) return std::unexpected(api.error());
    std::vector<DeviceOutcome> outcomes;
    for (const DeviceRequest& r : requests) {
        DeviceOutcome out{r.uuid, true, {}};
        auto d = find_device(*api, r.uuid);
        if (!d) {
            out.ok = false;
            out.messages.emplace_back("GPU not found");
            outcomes.push_back(std::move(out));
            continue;
        }
        apply_power_limit(*api, *d, r, out);
        apply_memory_clock(*api, *d, r, out);
        auto core = set_core_offset(*api, *d, r.core_clock_cap_mhz, r.core_offset_mhz);
        if (core) {
            for (auto& m : *core) out.messages.push_back(std::move(m));
        } else {
            out.ok = false;
            out.messages.push_back(core.error().message());
        }
        outcomes.push_back(std::move(out));
    }
    close_nvml(*api);
    return outcomes;
}

std::expected<std::vector<DeviceOutcome>, Error> apply_power_helper(
    std::vector<DeviceRequest> requests) {
    return apply_device_requests(requests);
}

std::expected<std::vector<GpuPowerState>, Error> read_power_states() {
    auto api = load_nvml();
    if (!api) return std::unexpected(api.error());
    std::vector<GpuPowerState> out;
    for (auto [index, d] : device_handles(*api)) out.push_back(read_state(*api, index, d));
    close_nvml(*api);
    return out;
}

std::string boot_stamp() {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const auto up =
        std::chrono::duration_cast<std::chrono::seconds>(platform::process::time_since_boot());
    const long long boot = now.count() < 0 ? 0 : now.count() - up.count();
    return fmt::format("{}", boot < 0 ? 0 : boot / 60 * 60);
}

// ---- the runner ----

std::expected<std::vector<DeviceOutcome>, Error> run_power_apply(
    std::span<const DeviceRequest> requests, const PowerApplyOptions& options) {
    namespace elevation = platform::elevation;
    if (elevation::is_elevated()) return apply_device_requests(requests);

    const std::string hex = encode_hex_arg(write_requests(requests));
    auto path = helper_temp_path(POWER_FILE_PREFIX);
    if (!path) return std::unexpected(path.error());
    std::filesystem::path program = options.program;
    if (program.empty()) {
        auto self = platform::process::current_executable();
        if (!self)
            return std::unexpected(
                Error{fmt::format("could not locate the app: {}", self.error().message())});
        program = *self;
    }
    const std::vector<std::string> args{APPLY_GPU_POWER_SWITCH, hex, path->string()};
    auto started = elevation::run_elevated(
        program, args, options.elevator.empty() ? elevation::PKEXEC : options.elevator);
    if (!started)
        return std::unexpected(Error{
            fmt::format("could not start the elevated helper (error {})", started.error().code)});

    auto waited = platform::process::wait_for_exit(started->handle, options.wait);
    if (waited != platform::process::WaitResult::exited) {
        // The helper goes on; whoever waits for it last reaps it, so no zombie stays behind.
        reap_when_done(std::make_shared<platform::process::Handle>(std::move(started->handle)),
                       "zlv-power-reap");
        return std::unexpected(Error{"the elevated helper did not finish in time"});
    }
    auto status = platform::process::wait_child(started->handle);
    const int code = status && !status->signalled ? status->code : 1;
    if (code == elevation::PKEXEC_DECLINED)
        return std::unexpected(
            Error{"Administrator permission was declined; nothing was changed."});
    if (code == elevation::PKEXEC_NOT_AUTHORISED)
        return std::unexpected(
            Error{fmt::format("could not start the elevated helper (error {})", code)});

    auto bytes = platform::fs::read_file(*path);
    if (!bytes)
        return std::unexpected(Error{
            fmt::format("the elevated helper exited with code {}", static_cast<unsigned>(code))});
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
    auto value = json::parse(*bytes);
    if (!value) return std::unexpected(Error{value.error().message()});
    if (const Value* e = value->find("error"); e != nullptr && e->is_string())
        return std::unexpected(Error{*e->as_string()});
    const Value* outcomes = value->find("outcomes");
    if (outcomes == nullptr) return std::unexpected(Error{"missing field `outcomes`"});
    return parse_outcomes(*outcomes);
}

// ---- the helper ----

int run_power_helper(std::span<const std::string> args) {
    namespace elevation = platform::elevation;
    if (args.size() < 2) return 2;
    const std::filesystem::path path(args[1]);
    const std::string name = path.filename().string();
    if (!args[1].starts_with("/") || name.empty() || !is_valid_utf8(name) ||
        !name.starts_with(POWER_FILE_PREFIX) || !name.ends_with(".json"))
        return 2;
    // The helper runs as root and the folder lies in the shared temporary folder: only a private
    // folder of the user it works for may receive the file.
    // Nor may a name someone planted there in advance (a link to another file) be followed.
    auto folder = elevation::ResultFolder::open(path.parent_path(), elevation::invoking_uid());
    if (!folder || folder->has(name)) return 2;

    std::optional<std::string> error;
    std::vector<DeviceOutcome> outcomes;
    auto bytes = decode_hex_arg(args[0]);
    if (!bytes) {
        error = "malformed request";
    } else {
        auto value = json::parse(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        auto requests =
            value ? parse_requests(*value) : std::unexpected(Error{value.error().message()});
        if (!requests) {
            error = fmt::format("malformed request: {}", requests.error().text);
        } else if (auto applied = apply_power_helper(std::move(*requests)); applied) {
            outcomes = std::move(*applied);
        } else {
            error = applied.error().text;
        }
    }
    Value result;
    if (error) {
        result = Object{{"error", *error}};
    } else {
        Array list;
        for (const auto& o : outcomes) list.push_back(to_json(o));
        result = Object{{"outcomes", std::move(list)}};
    }
    // A failed write changes nothing: the status says what was meant to be written.
    (void)folder->create_file(name, json::write_compact(result, json::KeyOrder::as_given));
    return error ? 1 : 0;
}

// ---- the command bodies ----

Value gpu_power_state_reply() {
    auto states = read_power_states();
    if (!states)
        return Object{{"available", false}, {"reason", states.error().text}, {"devices", Array{}}};
    Array devices;
    for (const auto& s : *states) devices.push_back(to_json(s));
    return Object{{"available", true},
                  {"elevated", platform::elevation::is_elevated()},
                  {"boot", boot_stamp()},
                  {"devices", std::move(devices)}};
}

std::expected<Value, Error> gpu_power_apply_reply(std::span<const DeviceRequest> requests,
                                                  const PowerApplyOptions& options) {
    auto outcomes = run_power_apply(requests, options);
    if (!outcomes) return std::unexpected(outcomes.error());
    Array out;
    for (const auto& o : *outcomes) out.push_back(to_json(o));
    return Object{{"boot", boot_stamp()}, {"outcomes", std::move(out)}};
}

}  // namespace zlv::gpu_power
