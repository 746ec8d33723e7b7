/*
 * Turns a tuning plan into compact JSON and back, and builds the lists of caps and offsets that a
 * test steps through. Writer and reader spell out the same thirteen key names separately, so a key
 * renamed in one must be renamed in the other. The two list builders are plain arithmetic and
 * touch no plan.
 */
#include "app/gpu_power/tune/plan.hpp"

#include <algorithm>
#include <limits>

#include "app/gpu_power/tune/json_fields.hpp"
#include "common/json.hpp"

namespace zlv::gpu_power::tune {

bool valid_miner_key(std::string_view key) {
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == ':' || c == '.' || c == '-' || c == '_';
    });
}

std::string write_plan(const TunePlan& p) {
    json::Object o;
    o.set("uuid", p.uuid);
    o.set("miner_key", p.miner_key);
    o.set("caps_mhz", json::Array(p.caps_mhz.begin(), p.caps_mhz.end()));
    o.set("offsets_mhz", json::Array(p.offsets_mhz.begin(), p.offsets_mhz.end()));
    o.set("offset_cap_mhz", fields::optional_value(p.offset_cap_mhz));
    o.set("settle_s", p.settle_s);
    o.set("sample_s", p.sample_s);
    o.set("confirm_s", p.confirm_s);
    o.set("speed_max_mhz", p.speed_max_mhz);
    o.set("speed_min_mhz", p.speed_min_mhz);
    o.set("restore_cap_mhz", fields::optional_value(p.restore_cap_mhz));
    o.set("restore_offset_mhz", fields::optional_value(p.restore_offset_mhz));
    o.set("control_port", p.control_port);
    return json::write_compact(o, json::KeyOrder::as_given);
}

std::optional<TunePlan> read_plan(std::string_view text) {
    auto parsed = json::parse(text);  // duplicates and trailing text are refused here
    if (!parsed || !parsed->is_object()) return std::nullopt;
    fields::Reader r(*parsed);
    TunePlan p;
    bool ok = r.text("uuid", p.uuid) && r.text("miner_key", p.miner_key) &&
              r.list("caps_mhz", p.caps_mhz) && r.list("offsets_mhz", p.offsets_mhz, false) &&
              r.optional("offset_cap_mhz", p.offset_cap_mhz) && r.number("settle_s", p.settle_s) &&
              r.number("sample_s", p.sample_s) && r.number("confirm_s", p.confirm_s, false) &&
              r.number("speed_max_mhz", p.speed_max_mhz, false) &&
              r.number("speed_min_mhz", p.speed_min_mhz, false) &&
              r.optional("restore_cap_mhz", p.restore_cap_mhz) &&
              r.optional("restore_offset_mhz", p.restore_offset_mhz) &&
              r.number("control_port", p.control_port);
    // The chain of reads stops at the first bad field and leaves p half filled, so p is handed out
    // only when every read passed.
    if (!ok || !valid_miner_key(p.miner_key)) return std::nullopt;
    return p;
}

std::vector<std::uint32_t> cap_steps(std::uint32_t core, std::uint32_t min) {
    const std::uint64_t top = core / 25 * 25;
    const std::uint64_t bottom = std::max<std::uint64_t>(top / 2, min);
    // When min lies above top the unsigned subtraction would wrap; a span of 0 then yields the
    // single cap min.
    const std::uint64_t span = top >= bottom ? top - bottom : 0;
    std::vector<std::uint32_t> out;
    for (std::uint64_t k = 0; k < 8; ++k) {
        // Core 2100 with min 0 gives span 1050 and the caps 2100, 1950 and so on down to 1050.
        // Core 100 rounds to 100, 75, 75, 75, 50 and more 50s, which the check against the last
        // entry cuts to 100, 75, 50.
        std::uint64_t cap = (top - span * k / 7) / 25 * 25;
        cap = std::max<std::uint64_t>(cap, min);
        if (out.empty() || out.back() != cap) out.push_back(static_cast<std::uint32_t>(cap));
    }
    return out;
}

std::vector<std::int32_t> offset_steps(std::int32_t largest) {
    // A negative limit leaves just {0}. The ceiling of 800 keeps the list to 14 entries, within
    // the 16 steps a run accepts; 420 gives 0, 100, 200, 300, 350, 400.
    const std::int32_t m = std::clamp(largest, 0, 800);
    std::vector<std::int32_t> out{0};
    for (std::int32_t o : {100, 200, 300})
        if (o <= m) out.push_back(o);
    for (std::int32_t o = 350; o <= m; o += 50) out.push_back(o);
    return out;
}

}  // namespace zlv::gpu_power::tune
