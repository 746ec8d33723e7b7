/*
 * Converts the tuning status between its struct, the JSON in the status file and the reply for the
 * page. File text and page reply are both built from status_object, so they carry the same keys
 * and differ only in key order. Reading goes the other way: the file name is checked, the file is
 * read whole, and one bad field or result discards the entire status. The partial file and the
 * cancel marker get their names from the status path and lie beside it.
 */
#include "app/gpu_power/tune/status.hpp"

#include <algorithm>

#include "app/gpu_power/helper_args.hpp"
#include "app/gpu_power/tune/json_fields.hpp"
#include "common/text/utf8.hpp"
#include "platform/fs/whole_file.hpp"

namespace zlv::gpu_power::tune {

namespace {

using fields::optional_value;

// The order of the set calls is the key order in the file, because status_text writes keys as
// given. A new field also needs a line in read_result, or it is lost on reading.
json::Object result_object(const TuneResult& r) {
    json::Object o;
    o.set("cap_mhz", r.cap_mhz);
    o.set("offset_mhz", r.offset_mhz);
    o.set("clock_mhz", json::Value(r.clock_mhz));
    o.set("power_w", json::Value(r.power_w));
    o.set("hashrate", json::Value(r.hashrate));
    o.set("efficiency", json::Value(r.efficiency));
    o.set("accepted", r.accepted);
    o.set("rejected", r.rejected);
    o.set("checked", r.checked);
    o.set("bad_results", r.bad_results);
    o.set("problem", optional_value(r.problem));
    o.set("hold", r.hold);
    o.set("confirmed", r.confirmed);
    return o;
}

json::Object status_object(const TuneStatus& s) {
    json::Array results;
    for (const TuneResult& r : s.results) results.emplace_back(result_object(r));
    json::Object o;
    o.set("mode", s.mode);
    o.set("stage", s.stage);
    o.set("state", s.state);
    o.set("phase", s.phase);
    o.set("step", s.step);
    o.set("steps", s.steps);
    o.set("testing_mhz", optional_value(s.testing_mhz));
    o.set("testing_offset_mhz", optional_value(s.testing_offset_mhz));
    o.set("results", std::move(results));
    o.set("message", s.message);
    o.set("ended", s.ended);
    o.set("restored", s.restored);
    o.set("step_seconds", s.step_seconds);
    return o;
}

// Fields are read into a local record that is dropped if any read fails, so the caller never sees
// a half-filled result.
std::optional<TuneResult> read_result(const json::Value& v) {
    if (!v.is_object()) return std::nullopt;
    fields::Reader r(v);
    TuneResult out;
    bool ok = r.number("cap_mhz", out.cap_mhz) && r.number("offset_mhz", out.offset_mhz, false) &&
              r.real("clock_mhz", out.clock_mhz) && r.real("power_w", out.power_w) &&
              r.real("hashrate", out.hashrate) && r.real("efficiency", out.efficiency) &&
              r.number("accepted", out.accepted, false) &&
              r.number("rejected", out.rejected, false) &&
              r.number("checked", out.checked, false) &&
              r.number("bad_results", out.bad_results, false) &&
              r.optional_text("problem", out.problem) && r.flag("hold", out.hold, false) &&
              r.flag("confirmed", out.confirmed, false);
    if (!ok) return std::nullopt;
    return out;
}

// Every object's keys in ascending order, at every depth.
json::Value sorted(const json::Value& v) {
    // Arrays keep their order, which for results is the order of measuring; only the objects
    // inside them are rearranged.
    if (const json::Array* a = v.as_array()) {
        json::Array out;
        for (const json::Value& e : *a) out.push_back(sorted(e));
        return out;
    }
    const json::Object* o = v.as_object();
    if (o == nullptr) return v;
    // Pointers are sorted instead of members, so no nested value is copied just to be moved about.
    // They stay valid because v isn't changed. Among the status keys the order comes out as
    // "step", "step_seconds", "steps", since the underscore sorts before the letter s.
    std::vector<const json::Member*> members;
    for (const json::Member& m : *o) members.push_back(&m);
    std::sort(members.begin(), members.end(),
              [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
    json::Object out;
    for (const json::Member* m : members) out.set(m->key, sorted(m->value));
    return out;
}

}  // namespace

std::string status_text(const TuneStatus& s) {
    return json::write_compact(status_object(s), json::KeyOrder::as_given);
}

std::optional<TuneStatus> parse_tune_status(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    fields::Reader r(*parsed);
    TuneStatus s;
    bool ok = r.text("mode", s.mode) && r.text("stage", s.stage) && r.text("state", s.state) &&
              r.text("phase", s.phase) && r.number("step", s.step) &&
              r.number("steps", s.steps) && r.optional("testing_mhz", s.testing_mhz) &&
              r.optional("testing_offset_mhz", s.testing_offset_mhz) &&
              r.text("message", s.message) && r.text("ended", s.ended) &&
              r.flag("restored", s.restored) && r.number("step_seconds", s.step_seconds);
    // The list holds objects, so it is fetched by hand rather than through the reader. An empty
    // array is accepted, as before the first step is measured; a missing one is not.
    const json::Value* results = parsed->find("results");
    if (!ok || results == nullptr || !results->is_array()) return std::nullopt;
    for (const json::Value& e : *results->as_array()) {
        auto result = read_result(e);
        if (!result) return std::nullopt;
        s.results.push_back(std::move(*result));
    }
    return s;
}

bool valid_status_path(const std::filesystem::path& path) {
    // The Windows form would also ask for a drive or share prefix.
    if (!path.is_absolute()) return false;
    // Only the last part of the path is judged here, not the folder. A Linux file name may hold
    // bytes that aren't UTF-8, hence the text check.
    const std::string name = path.filename().string();
    return is_valid_utf8(name) && name.size() >= 13 && name.starts_with(TUNE_FILE_PREFIX) &&
           name.ends_with(".json");
}

// "zlv-gpu-tune-1-2.json" becomes "zlv-gpu-tune-1-2.partial". It must stay in the same folder for
// the rename to replace the status file in one step, and its ending keeps read_tune_status from
// accepting it.
std::filesystem::path partial_path(const std::filesystem::path& status_path) {
    std::filesystem::path p = status_path;
    return p.replace_extension("partial");
}

// Appending gives "zlv-gpu-tune-1-2.json.cancel", a name that can't collide with the status file
// or its partial sibling.
std::filesystem::path cancel_marker_path(const std::filesystem::path& status_path) {
    return std::filesystem::path(status_path.string() + ".cancel");
}

void write_tune_status(const platform::elevation::ResultFolder& folder,
                       const std::filesystem::path& status_path, const TuneStatus& status) {
    (void)folder.replace_file(partial_path(status_path).filename().string(),
                              status_path.filename().string(), status_text(status));
}

// The name is checked before the file is opened. A missing file, a refused name and bad content
// all look the same to the caller.
std::optional<TuneStatus> read_tune_status(const std::filesystem::path& path) {
    if (!valid_status_path(path)) return std::nullopt;
    auto bytes = platform::fs::read_file(path);
    if (!bytes) return std::nullopt;
    return parse_tune_status(*bytes);
}

json::Value page_form(const TuneStatus& s) { return sorted(status_object(s)); }

}  // namespace zlv::gpu_power::tune
