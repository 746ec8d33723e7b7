/*
 * Checks the data that passes between the window, the helper and the page: the steps a plan tests,
 * the plan's JSON as it travels in hex on the command line, and the status file the helper
 * rewrites while others read it. Plans are built from a start request and the GPU's state,
 * compared with their exact text and read back. The readers of both forms are then given texts
 * that break one rule each, since they must refuse a text as a whole rather than take part of it.
 * The last test lets a reader and a writer work on one status file at the same time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/gpu_power/helper_args.hpp"
#include "app/gpu_power/tune/commands.hpp"
#include "app/gpu_power/tune/plan.hpp"
#include "app/gpu_power/tune/status.hpp"
#include "app/gpu_power/tune/tests/temp_dir.hpp"
#include "platform/elevation/elevation.hpp"

namespace zlv::gpu_power::tune {
namespace {

using ::testing::ElementsAre;
using V = std::vector<std::uint32_t>;
using O = std::vector<std::int32_t>;

// The steps are eight evenly spaced points from the current clock down to half of it, or to the
// minimum if that is higher, each rounded down to a multiple of 25. For 2000 and 1800 the spacing
// is 200 / 7, about 28.6, so the second point 1971.4 becomes 1950. Points that coincide appear
// once: 24 and 0 give only 0, and a clock below the minimum gives only the minimum.
TEST(TuneSteps, CapSteps) {
    EXPECT_EQ(cap_steps(2790, 210), (V{2775, 2575, 2375, 2175, 1975, 1775, 1575, 1375}));
    EXPECT_EQ(cap_steps(2000, 1800), (V{2000, 1950, 1925, 1900, 1875, 1850, 1825, 1800}));
    EXPECT_EQ(cap_steps(2100, 0), (V{2100, 1950, 1800, 1650, 1500, 1350, 1200, 1050}));
    EXPECT_EQ(cap_steps(1000, 2000), (V{2000}));
    EXPECT_EQ(cap_steps(24, 0), (V{0}));
}

// Offsets go up by 100 to 300 and then by 50, ending at the GPU's limit or at 800, whichever is
// lower. With 349 the next step, 350, is already too far. Offset 0 is in the list even when the
// limit is zero or negative.
TEST(TuneSteps, OffsetSteps) {
    EXPECT_EQ(offset_steps(250), (O{0, 100, 200}));
    EXPECT_EQ(offset_steps(300), (O{0, 100, 200, 300}));
    EXPECT_EQ(offset_steps(349), (O{0, 100, 200, 300}));
    EXPECT_EQ(offset_steps(1000),
              (O{0, 100, 200, 300, 350, 400, 450, 500, 550, 600, 650, 700, 750, 800}));
    for (std::int32_t none : {0, -5, INT32_MIN}) EXPECT_EQ(offset_steps(none), (O{0}));
}

// Reads the text with a second JSON parser and prints the number of keys with the first and the
// last one. The text stands in single quotes in a shell command, so it mustn't contain a single
// quote. If the command can't be started, the result is empty and the comparison fails.
std::string python_reads(const std::string& json) {
    const std::string cmd =
        "python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(len(d), list(d)[0], "
        "list(d)[-1])' '" + json + "'";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

// The plans of the two starts: a cap start on a GPU at 2790 MHz (minimum 210) with both restore
// values, and an offset start at 2400 MHz whose restore offset has no cap and is dropped.
constexpr const char* CAP_PLAN =
    "{\"uuid\":\"GPU-1\",\"miner_key\":\"gpu:GPU-1\",\"caps_mhz\":[2775,2575,2375,2175,"
    "1975,1775,1575,1375],\"offsets_mhz\":[],\"offset_cap_mhz\":null,\"settle_s\":30,"
    "\"sample_s\":40,\"confirm_s\":0,\"speed_max_mhz\":0,\"speed_min_mhz\":0,"
    "\"restore_cap_mhz\":2400,\"restore_offset_mhz\":150,\"control_port\":9110}";
// Unlike the cap plan, this one carries the GPU's clock range, 210 to 3090, and a confirm time.
// Its offsets end at 800 although the GPU allows 1000.
constexpr const char* OFFSET_PLAN =
    "{\"uuid\":\"GPU-1\",\"miner_key\":\"gpu:GPU-1\",\"caps_mhz\":[],\"offsets_mhz\":[0,"
    "100,200,300,350,400,450,500,550,600,650,700,750,800],\"offset_cap_mhz\":2400,"
    "\"settle_s\":10,\"sample_s\":20,\"confirm_s\":300,\"speed_max_mhz\":3090,"
    "\"speed_min_mhz\":210,\"restore_cap_mhz\":null,\"restore_offset_mhz\":null,"
    "\"control_port\":9110}";
// The last value is the cap for an offset start. Left empty, as here, it makes this a cap start,
// and the two numbers before it are the settings to put back.
const TuneStartArgs CAP_START{"GPU-1", "gpu:GPU-1", 2400, 150, std::nullopt};
const TuneStartArgs OFFSET_START{"GPU-1", "gpu:GPU-1", std::nullopt, 150, 2400};

GpuPowerState start_gpu() {
    GpuPowerState gpu;
    gpu.uuid = "GPU-1";
    gpu.can_cap_core = true;
    gpu.can_offset_core = true;
    gpu.core_clock_mhz = 2790;
    gpu.core_min_clock_mhz = 210;
    gpu.core_max_clock_mhz = 3090;
    gpu.core_offset_max_mhz = 1000;
    return gpu;
}

TEST(TunePlanForm, TheStartsPlans) {
    const GpuPowerState gpu = start_gpu();
    const std::string cap = write_plan(build_plan(CAP_START, gpu));
    EXPECT_EQ(cap, CAP_PLAN);
    EXPECT_EQ(python_reads(cap), "13 uuid control_port\n");
    const std::string offset = write_plan(build_plan(OFFSET_START, gpu));
    EXPECT_EQ(offset, OFFSET_PLAN);
    EXPECT_EQ(python_reads(offset), "13 uuid control_port\n");
    // Reading the text back gives an equal plan, so writer and reader agree on every field that
    // the comparison covers.
    EXPECT_EQ(read_plan(offset), build_plan(OFFSET_START, gpu));
}

// What the helper finds on its command line after a start: the program started is a recorder
// that keeps its second argument (the hex plan).
TEST(TunePlanForm, TheStartHandsThePlanToTheHelper) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    const fs::path record = dir.path() / "plan.hex";
    const fs::path program = dir.path() / "record.sh";
    // The script writes to a second name and renames it, so the loop that waits for the record
    // never finds a half-written one. Its first argument is the flag, hence $2 for the plan.
    std::ofstream(program) << "#!/bin/sh\nprintf %s \"$2\" > '" << record.string() << ".part' && mv '"
                           << record.string() << ".part' '" << record.string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);
    TuneCommandOptions options;
    options.read_states = []() -> std::expected<std::vector<GpuPowerState>, Error> {
        return std::vector<GpuPowerState>{start_gpu()};
    };
    options.launch.program = program;
    options.launch.elevated = [] { return true; };
    // Makes one start and returns the plan the recorder received, decoded from hex. The previous
    // tune is forgotten and the old record removed first; otherwise the second start could be
    // refused, or the first plan read again.
    auto sent = [&](const TuneStartArgs& args) -> std::string {
        forget_active_tune_for_tests();
        fs::remove(record);
        if (!gpu_tune_start(args, options)) return "refused";
        // Waits up to about ten seconds, since the start returns without waiting for the recorder
        // to finish.
        for (int i = 0; i < 1000 && !fs::exists(record); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(record, std::ios::binary);
        std::ostringstream hex;
        hex << in.rdbuf();
        auto bytes = decode_hex_arg(hex.str());
        return bytes ? std::string(bytes->begin(), bytes->end()) : "not hex";
    };
    const std::string cap = sent(CAP_START);
    EXPECT_EQ(cap, CAP_PLAN);
    EXPECT_EQ(python_reads(cap), "13 uuid control_port\n");
    const std::string offset = sent(OFFSET_START);
    EXPECT_EQ(offset, OFFSET_PLAN);
    EXPECT_EQ(python_reads(offset), "13 uuid control_port\n");

    // A start whose own task breaks down says so.
    options.launch.elevated = []() -> bool { throw std::runtime_error("no worker left"); };
    forget_active_tune_for_tests();
    // An exception thrown during the start comes back as an error with its text and doesn't reach
    // the caller.
    EXPECT_EQ(gpu_tune_start(CAP_START, options).error(),
              "could not start the efficiency test: no worker left");
    forget_active_tune_for_tests();
}

TEST(TunePlanForm, ReaderRules) {
    // Ends in a comma so that each case can add its own last keys. The "no port" case cuts the
    // comma off to stay valid JSON.
    const std::string base =
        R"("uuid":"u","miner_key":"gpu:u","caps_mhz":[2000],"settle_s":1,"sample_s":2,)";
    auto plan = [&](const std::string& rest) { return read_plan("{" + base + rest + "}"); };
    // The smallest plan: optional keys take their defaults, nulls read as absent.
    auto p = plan(R"("control_port":9110)");
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->offsets_mhz.empty());
    EXPECT_EQ(p->confirm_s, 0u);
    EXPECT_EQ(p->restore_cap_mhz, std::nullopt);
    EXPECT_TRUE(plan(R"("control_port":65535,"restore_cap_mhz":null,"extra":{"a":[1]})"));
    // Blanks around the object are allowed, while any other text after it is refused, as the
    // "trailing" case shows.
    EXPECT_TRUE(read_plan(" \n{" + base + R"("control_port":1})" + "\t "));
    EXPECT_EQ(plan(R"("control_port":1,"restore_offset_mhz":-20)")->restore_offset_mhz, -20);
    struct Bad {
        const char* why;
        std::string text;
    };
    // Numbers must be plain integers within the range of their field: a port ends at 65535 and an
    // offset at 2147483647. A fraction, an exponent or a number in quotes is refused, and so is a
    // key that occurs twice.
    const Bad bad[] = {
        {"port 65536", "{" + base + R"("control_port":65536})"},
        {"no port", "{" + base.substr(0, base.size() - 1) + "}"},
        {"no uuid", R"({"miner_key":"k","caps_mhz":[],"settle_s":1,"sample_s":2,"control_port":1})"},
        {"twice", "{" + base + R"("control_port":1,"settle_s":3})"},
        {"fraction", "{" + base + R"("control_port":1,"confirm_s":1.5})"},
        {"negative cap", "{" + base + R"("control_port":1,"caps_mhz":[-1]})"},
        {"exponent", "{" + base + R"("control_port":1e3})"},
        {"offset beyond i32", "{" + base + R"("control_port":1,"offsets_mhz":[2147483648]})"},
        {"trailing", "{" + base + R"("control_port":1}x)"},
        {"text number", "{" + base + R"("control_port":"1"})"},
        {"not an object", "[1]"},
        {"key with a space", R"({"uuid":"u","miner_key":"a b","caps_mhz":[],"settle_s":1,"sample_s":2,"control_port":1})"},
        {"key with a line break", R"({"uuid":"u","miner_key":"a\r\nX: y","caps_mhz":[],"settle_s":1,"sample_s":2,"control_port":1})"},
        {"key with a query", R"({"uuid":"u","miner_key":"a&seconds=0","caps_mhz":[],"settle_s":1,"sample_s":2,"control_port":1})"},
    };
    for (const Bad& b : bad) EXPECT_EQ(read_plan(b.text), std::nullopt) << b.why;
    // The key is put into the request line of the self check as it is, without escaping. A space,
    // a line break or an ampersand would change that request, so the reader refuses keys that
    // contain them.
    EXPECT_TRUE(valid_miner_key("gpu:GPU-1a2b.c_d-e"));
}

TuneStatus sample_status() {
    TuneStatus s;
    s.mode = "offset";
    s.stage = "speed";
    s.phase = "measuring";
    s.step = 3;
    s.steps = 14;
    s.testing_mhz = 1800;
    s.testing_offset_mhz = -5;
    TuneResult a{1800, 100, 1799.5, 201.25, 10000, 10000 / 201.25, 1, 0, 120, 0, std::nullopt,
                 false, false};
    TuneResult b = a;
    b.problem = "rejected";
    b.hold = true;
    b.clock_mhz = 0.1;
    s.results = {a, b};
    s.step_seconds = 30;
    return s;
}

TEST(TuneStatusFile, RoundTripAndNulls) {
    const TuneStatus s = sample_status();
    EXPECT_EQ(parse_tune_status(status_text(s)), s);
    TuneStatus none;
    none.results.push_back(TuneResult{});
    const std::string text = status_text(none);
    EXPECT_NE(text.find("\"testing_mhz\":null,\"testing_offset_mhz\":null"), std::string::npos);
    EXPECT_NE(text.find("\"problem\":null"), std::string::npos);
    EXPECT_EQ(parse_tune_status(text), none);
    TuneStatus inf = none;
    // Division by zero gives infinity here, a value that JSON has no number for.
    inf.results[0].power_w = 1.0 / 0.0;
    // A float that is not finite is written as null, which no reader takes back.
    EXPECT_NE(status_text(inf).find("\"power_w\":null"), std::string::npos);
    EXPECT_EQ(parse_tune_status(status_text(inf)), std::nullopt);
}

TEST(TuneStatusFile, ReaderRules) {
    // Stops inside the results list, so each case supplies the entries and the tail closes the
    // list and the object.
    const std::string head =
        R"({"mode":"cap","stage":"","state":"done","phase":"","step":0,"steps":0,)"
        R"("message":"m","ended":"","restored":true,"step_seconds":70,"results":[)";
    auto read = [&](const std::string& results, const std::string& tail = "]}") {
        return parse_tune_status(head + results + tail);
    };
    // Unknown keys are skipped at both levels, and the keys a result leaves out take their
    // defaults.
    auto s = read(R"({"cap_mhz":1,"clock_mhz":2,"power_w":3.5,"hashrate":4,"efficiency":5,"x":[]})",
                  R"(],"extra":1})");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->results[0].offset_mhz, 0);
    EXPECT_EQ(s->results[0].problem, std::nullopt);
    EXPECT_FALSE(s->results[0].hold);
    EXPECT_EQ(s->testing_mhz, std::nullopt);
    EXPECT_TRUE(read(""));
    // One broken rule each: a missing efficiency, a null number, a fraction, a negative cap, a cap
    // of 2 to the power of 32, which no longer fits, a key given twice, and a number as text. One
    // such entry makes the whole status unreadable.
    const char* bad_results[] = {
        R"({"cap_mhz":1,"clock_mhz":2,"power_w":3,"hashrate":4})",
        R"({"cap_mhz":1,"clock_mhz":null,"power_w":3,"hashrate":4,"efficiency":5})",
        R"({"cap_mhz":1.5,"clock_mhz":2,"power_w":3,"hashrate":4,"efficiency":5})",
        R"({"cap_mhz":-1,"clock_mhz":2,"power_w":3,"hashrate":4,"efficiency":5})",
        R"({"cap_mhz":4294967296,"clock_mhz":2,"power_w":3,"hashrate":4,"efficiency":5})",
        R"({"cap_mhz":1,"cap_mhz":1,"clock_mhz":2,"power_w":3,"hashrate":4,"efficiency":5})",
        R"({"cap_mhz":"1","clock_mhz":2,"power_w":3,"hashrate":4,"efficiency":5})",
    };
    for (const char* r : bad_results) EXPECT_EQ(read(r), std::nullopt) << r;
    EXPECT_EQ(read("", "]}x"), std::nullopt);
    EXPECT_EQ(parse_tune_status(""), std::nullopt);
    const std::string whole = status_text(sample_status());
    // A text cut in the middle isn't taken for a shorter status.
    EXPECT_EQ(parse_tune_status(whole.substr(0, whole.size() / 2)), std::nullopt);
    std::string no_seconds = whole;
    // Cuts from the comma before step_seconds to the end and closes the object again, so the text
    // is valid JSON and the missing key alone is the reason for the refusal.
    no_seconds.erase(no_seconds.find(",\"step_seconds\""), std::string::npos).append("}");
    EXPECT_EQ(parse_tune_status(no_seconds), std::nullopt);
}

TEST(TuneStatusFile, NameRule) {
    EXPECT_TRUE(valid_status_path("/tmp/zlv-gpu-tune-1-2.json"));
    // In turn: a relative path, a wrong ending, a wrong prefix, a byte that isn't valid UTF-8, and
    // a folder without a file name.
    for (const char* bad : {"zlv-gpu-tune-1-2.json", "/tmp/zlv-gpu-tune-1-2.txt",
                            "/tmp/gpu-tune-1.json", "/tmp/zlv-gpu-tune-\xff.json", "/tmp/"})
        EXPECT_FALSE(valid_status_path(bad)) << bad;
    // The partial name replaces the ending, while the marker's is appended to the full name.
    // Neither ends in .json, so neither can pass for a status file.
    EXPECT_EQ(partial_path("/t/zlv-gpu-tune-1-2.json"), "/t/zlv-gpu-tune-1-2.partial");
    EXPECT_EQ(cancel_marker_path("/t/zlv-gpu-tune-1-2.json"), "/t/zlv-gpu-tune-1-2.json.cancel");
}

TEST(TuneStatusFile, PageFormSortsEveryObject) {
    // as_given makes the writer keep the order it finds, so the sorted keys must come from
    // page_form and not from the writer. The keys inside a result are sorted too.
    const std::string text = json::write_compact(page_form(sample_status()), json::KeyOrder::as_given);
    EXPECT_TRUE(text.starts_with(R"({"ended":"","message":"","mode":"offset","phase":"measuring",)"
                                 R"("restored":false,"results":[{"accepted":1,"bad_results":0,)"
                                 R"("cap_mhz":1800,"checked":120,"clock_mhz":1799.5,)"))
        << text;
    EXPECT_NE(text.find(R"("testing_mhz":1800,"testing_offset_mhz":-5})"), std::string::npos);
}

TEST(TuneStatusFile, AReaderPollingThroughRewritesNeverFails) {
    test::TempDir dir;
    auto folder = platform::elevation::ResultFolder::open(dir.path(), ::getuid());
    ASSERT_TRUE(folder);
    const auto path = dir.path() / "zlv-gpu-tune-1-2.json";
    TuneStatus s = sample_status();
    // The first write happens before the reader starts, so from then on a missing file would be a
    // real failure.
    write_tune_status(*folder, path, s);
    ASSERT_TRUE(read_tune_status(path));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            s.step = i;
            write_tune_status(*folder, path, s);
        }
        done = true;
    });
    int reads = 0, misses = 0;
    // Reads without a pause while the file is replaced 2000 times. An empty or cut text doesn't
    // parse and would count as a miss, so zero misses means that each read found a whole status.
    while (!done) {
        ++reads;
        if (!read_tune_status(path)) ++misses;
    }
    writer.join();
    EXPECT_GT(reads, 0);
    EXPECT_EQ(misses, 0);
    // done is set after the last write and the writer has been joined, so the file must now hold
    // the last step, 1999.
    EXPECT_EQ(read_tune_status(path)->step, 1999u);
}

}  // namespace
}  // namespace zlv::gpu_power::tune
