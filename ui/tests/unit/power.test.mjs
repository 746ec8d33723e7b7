import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";

import { ZH_DICTIONARY, makeTranslate } from "../../src/i18n.js";
import {
    deviceRequest, memorySteps, normalisePowerProfile, outcomeText, powerCardModel, powerLimitLabel, reapplyPlan,
} from "../../src/power.js";

const en = makeTranslate("en");
const zh = makeTranslate("zh");
const GPU = {
    uuid: "GPU-a", name: "Card A", power_limit_w: 250, default_limit_w: 300, min_limit_w: 100, max_limit_w: 350,
    power_draw_w: 212.6, memory_clock_mhz: 9501, memory_clocks_mhz: [9501, 810, 405], core_clock_mhz: 1800,
    core_min_clock_mhz: 210, core_max_clock_mhz: 2400, core_offset_mhz: 0, core_offset_max_mhz: 1000,
    power_capped: false, can_lock_memory: true, can_cap_core: true, can_offset_core: true,
};

test("deviceRequest: positive whole numbers or null; an offset only with a cap", () => {
    const cases = [
        [{}, [null, null, null, null]],
        [{ power_limit_w: "250.4", memory_clock_mhz: 810, core_clock_cap_mhz: 1500.6, core_offset_mhz: "100" }, [250, 810, 1501, 100]],
        [{ power_limit_w: 0, memory_clock_mhz: -5, core_clock_cap_mhz: "", core_offset_mhz: 100 }, [null, null, null, null]],
        [{ power_limit_w: "abc", core_clock_cap_mhz: 1500, core_offset_mhz: 0 }, [null, null, 1500, null]],
        [{ power_limit_w: 0.4, core_clock_cap_mhz: null, core_offset_mhz: 50 }, [null, null, null, null]],
        [{ power_limit_w: Infinity, memory_clock_mhz: [810], core_clock_cap_mhz: true }, [null, null, null, null]],
    ];
    for (const [values, want] of cases) {
        const r = deviceRequest("GPU-a", values);
        assert.deepEqual([r.power_limit_w, r.memory_clock_mhz, r.core_clock_cap_mhz, r.core_offset_mhz], want, JSON.stringify(values));
        assert.deepEqual(Object.keys(r), ["uuid", "power_limit_w", "memory_clock_mhz", "core_clock_cap_mhz", "core_offset_mhz"]);
    }
});

test("normalisePowerProfile", () => {
    const empty = { auto_apply: false, applied_boot: null, offset_session_open: false, devices: {} };
    for (const v of [undefined, null, 3, "x", [], { devices: [] }]) assert.deepEqual(normalisePowerProfile(v), empty, JSON.stringify(v));
    const p = normalisePowerProfile({
        auto_apply: 1, offset_session_open: "yes", applied_boot: "1796990040",
        devices: { "GPU-a": { uuid: "other", power_limit_w: 200, core_offset_mhz: 90, extra: 1 }, "": { power_limit_w: 1 }, "GPU-b": 5, "GPU-c": null },
    });
    assert.deepEqual(p, {
        auto_apply: true, applied_boot: 1796990040, offset_session_open: true,
        devices: { "GPU-a": { uuid: "GPU-a", power_limit_w: 200, memory_clock_mhz: null, core_clock_cap_mhz: null, core_offset_mhz: null } },
    });
    for (const boot of ["", "soon", null, true, {}]) assert.equal(normalisePowerProfile({ applied_boot: boot }).applied_boot, null, String(boot));
});

test("powerLimitLabel", () => {
    assert.equal(powerLimitLabel(undefined, 300), "N/A");
    assert.equal(powerLimitLabel(249.6, null), "250 W");
    assert.equal(powerLimitLabel(250, 0), "250 W");
    assert.equal(powerLimitLabel(250, 300), "250 W · 83% of default (300 W)");
    assert.equal(powerLimitLabel(575, 575.4, en), "575 W · 100% of default (575 W)");
    assert.equal(powerLimitLabel(250, 300, zh), "250 W · 默认值的 83%（300 W）");
});

test("powerCardModel: power, memory and core controls", () => {
    const m = powerCardModel(GPU, undefined, en);
    assert.equal(m.name, "Card A");
    assert.equal(m.status, "Right now: 213 W (limit 250 W) · core 1800 MHz · memory 9501 MHz");
    assert.deepEqual(m.power, { adjustable: true, min: 100, max: 350, value: 250, defaultW: 300, label: "250 W · 83% of default (300 W)" });
    assert.deepEqual(m.core, { available: true, min: 210, max: 2400, on: false, value: 2400, offset: { available: true, max: 1000, value: 0 } });

    // The saved request wins, clamped into the range.
    const saved = powerCardModel(GPU, { power_limit_w: 900, memory_clock_mhz: 810, core_clock_cap_mhz: 1500, core_offset_mhz: 120 }, en);
    assert.equal(saved.power.value, 350);
    assert.equal(saved.memory.selected, 1);
    assert.deepEqual([saved.core.on, saved.core.value, saved.core.offset.value], [true, 1500, 120]);

    // min = max: not adjustable, the current limit shown.
    const fixed = powerCardModel({ ...GPU, min_limit_w: 300, max_limit_w: 300 }, { power_limit_w: 200 }, en);
    assert.equal(fixed.power.adjustable, false);
    assert.equal(fixed.power.value, 250);
    assert.equal(fixed.power.label, "This GPU doesn't allow changing its power limit.");

    // Nothing known: every control off, the name a placeholder.
    const bare = powerCardModel({ uuid: "GPU-x", name: "", power_capped: true, core_offset_mhz: 45 }, null, en);
    assert.equal(bare.name, "NVIDIA GPU");
    assert.equal(bare.status, "core offset +45 MHz · slowed by the power limit");
    assert.deepEqual([bare.power.adjustable, bare.memory.available, bare.core.available, bare.core.offset.available], [false, false, false, false]);
    assert.equal(powerCardModel({ ...GPU, can_offset_core: true, core_offset_max_mhz: 0 }).core.offset.available, false);
    assert.equal(powerCardModel({ ...GPU, core_min_clock_mhz: null }).core.available, false);
});

test("memory steps: distinct, rising, the highest as the driver default", () => {
    const steps = memorySteps([9501, 9501, 405, 810], en);
    assert.deepEqual(steps, [{ value: 405, label: "405 MHz" }, { value: 810, label: "810 MHz" }, { value: null, label: "9501 MHz (driver default)" }]);
    const card = (clocks, saved) => powerCardModel({ ...GPU, memory_clocks_mhz: clocks }, { memory_clock_mhz: saved }, en).memory;
    assert.deepEqual(card([9501, 9501, 405, 810], 810), { available: true, steps, selected: 1 });
    assert.equal(card([9501, 9501, 405, 810], 7001).selected, 2, "a saved clock not listed selects the driver default");
    assert.deepEqual(card([], 810), { available: false, steps: [{ value: null, label: "Driver default" }], selected: 0 });
    assert.equal(card([9501], null).available, false);
    assert.equal(card([0, -1, "x", 7001], null).steps.length, 1);
    assert.equal(memorySteps([7001, 405], zh)[1].label, "7001 MHz（驱动默认值）");
});

test("the outcome text", () => {
    const names = new Map([["GPU-a", "Card A"], ["GPU-b", ""]]);
    assert.equal(outcomeText([], names, en), "No GPU settings were changed.");
    assert.equal(outcomeText(undefined, names, en), "No GPU settings were changed.");
    assert.equal(outcomeText([
        { uuid: "GPU-a", ok: true, messages: ["power limit 250 W", "memory clock 810 MHz"] },
        { uuid: "GPU-b", ok: false, messages: ["core offset: an offset needs a core clock cap, or it would overclock the GPU"] },
        { uuid: "GPU-z", ok: true, messages: [] },
    ], names, en), "Card A: power limit 250 W, memory clock 810 MHz; GPU: not fully applied: core offset: an offset needs a core clock cap, or it would overclock the GPU; GPU: defaults restored");
    assert.equal(outcomeText([{ uuid: "GPU-a", ok: false }], names, zh), "Card A：未完全应用：已恢复默认值");
    assert.equal(outcomeText([{ uuid: "GPU-a", ok: true }, { uuid: "GPU-b", ok: true }], names, zh), "Card A：已恢复默认值；显卡：已恢复默认值");
});

test("re-applying after a restart: only with a new boot stamp, offsets dropped after an unclean stop", () => {
    const devices = {
        "GPU-a": deviceRequest("GPU-a", { power_limit_w: 250, core_clock_cap_mhz: 1500, core_offset_mhz: 100 }),
        "GPU-gone": deviceRequest("GPU-gone", { power_limit_w: 200 }),
    };
    const profile = (p) => ({ auto_apply: true, applied_boot: 1796990000, offset_session_open: false, devices, ...p });
    const state = (boot) => ({ available: true, boot, devices: [{ uuid: "GPU-a" }, { uuid: "GPU-b" }] });
    assert.equal(reapplyPlan(profile(), state("1796990000")), null, "same session");
    assert.equal(reapplyPlan(profile({ auto_apply: false }), state("1796993600")), null);
    assert.equal(reapplyPlan(profile({ devices: {} }), state("1796993600")), null);
    assert.equal(reapplyPlan(profile(), { available: false, reason: "x", devices: [] }), null);
    assert.equal(reapplyPlan(profile(), state("")), null, "an unreadable stamp proves nothing");
    assert.deepEqual(reapplyPlan(profile(), state("1796993600")), { dropOffsets: false, requests: [devices["GPU-a"]] });
    assert.deepEqual(reapplyPlan(profile({ applied_boot: null }), state("1796990000")).requests, [devices["GPU-a"]]);
    const dropped = reapplyPlan(profile({ offset_session_open: true }), state("1796993600"));
    assert.equal(dropped.dropOffsets, true);
    assert.deepEqual(dropped.requests, [{ ...devices["GPU-a"], core_offset_mhz: null }]);
    assert.equal(reapplyPlan(profile({ offset_session_open: true, devices: { "GPU-gone": devices["GPU-gone"] } }), state("1796993600")).dropOffsets, false);
});

test("every text of the power panel has a Chinese entry", () => {
    const sources = ["power.js", "power_view.js"].map((f) => readFileSync(new URL(`../../src/${f}`, import.meta.url), "utf8")).join("\n");
    const keys = [...sources.matchAll(/\btr(?:anslate)?\("((?:[^"\\]|\\.)+)"/g)].map((m) => JSON.parse(`"${m[1]}"`));
    assert.ok(keys.length > 30, `found ${keys.length} texts`);
    const html = readFileSync(new URL("../../index.html", import.meta.url), "utf8");
    const panel = html.slice(html.indexOf('id="powerPanel"'), html.indexOf("</section>", html.indexOf('id="powerPanel"')));
    const htmlTexts = [...panel.matchAll(/>([^<>]+)</g)].map((m) => m[1].replace(/\s+/g, " ").trim()).filter((t) => t !== "");
    for (const key of [...keys, ...htmlTexts]) assert.ok(Object.hasOwn(ZH_DICTIONARY, key), `no Chinese entry for ${JSON.stringify(key)}`);
});
