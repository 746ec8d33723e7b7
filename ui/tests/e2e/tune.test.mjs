// The efficiency test block over a card of its own (the power panel draws the real ones), driven
// through the fake shell with a paused clock.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { openPage, startRig } from "./rig.mjs";

let rig;
before(async () => { rig = await startRig(); });
after(async () => { await rig?.stop(); });

const KEY = "nvidia:00000000:01:00.0:GPU-a";

// A card with the core controls and an empty block, and the block's module over a page record
// of its own; window.__tp is that record, window.__applied counts applies.
async function openBlock(opts = {}) {
    const t = await openPage(rig, { ui: { version: 1, selected_device: null, window: null, settings: { first_run_done: true, wallet: "w" } } });
    // The page's own copy of the module would redraw the card after every state answer.
    await t.fake(() => window.__fake.setReply("api_state", { error: "held back for this test" }));
    await t.page.evaluate(async ({ key, mining, offset }) => {
        const mod = await import("/src/tune_view.js");
        const card = document.createElement("fieldset");
        card.className = "power-card";
        card.dataset.uuid = "GPU-a";
        const input = (type, className, attrs) => {
            const el = document.createElement("input");
            Object.assign(el, { type, className, ...attrs });
            return el;
        };
        const block = document.createElement("div");
        block.className = "tune-block";
        Object.assign(block.dataset, { uuid: "GPU-a", offset: offset ? "1" : "0" });
        card.append(
            input("checkbox", "power-core-on", {}),
            input("range", "power-core", { min: "210", max: "3000", step: "15", value: "2400", disabled: true }),
            input("range", "power-offset", { min: "0", max: "1000", step: "5", value: "0", disabled: true }),
            block);
        document.body.append(card);
        window.__applied = 0;
        const hooks = { applyPowerSettings: async () => { window.__applied += 1; } };
        const notes = [];
        window.__notes = notes;
        mod.installTuneView(hooks, { doc: document, translate: (key, v) => {
            // one Chinese entry shows that the efficiency's unit goes through the lookup
            const s = key === "{speed} per W" ? "{speed}/瓦" : key;
            return v ? s.replace(/\{(\w+)\}/g, (w, n) => (n in v ? String(v[n]) : w)) : s;
        }, notify: (text, o) => notes.push(`${o?.kind}: ${text}`) });
        window.__tp = {
            catalog: { devices: [{ stable_id: key }] },
            state: { phase: "mining", miners: [{ key, mining }] },
            settings: { hash_unit: "auto" },
            gpuPower: { profile: { devices: { "GPU-a": { core_clock_cap_mhz: 2400, core_offset_mhz: 50 } } }, busy: false },
            gpuTune: null,
            gpuTuneTimer: null,
        };
        window.__mod = mod;
        mod.refreshTuneBlocks(window.__tp);
    }, { key: KEY, mining: opts.mining ?? true, offset: opts.offset ?? true });
    return t;
}

const hint = (t) => t.page.$$eval(".tune-block .tune-hint", (ps) => ps.map((p) => p.textContent));
const notes = (t) => t.page.evaluate(() => window.__notes);
const setStatus = (t, value) => t.fake((v) => window.__fake.setReply("gpu_tune_status", { value: v }), value);

const running = (step) => ({ mode: "cap", state: "running", phase: "measuring", step, steps: 8, testing_mhz: 2775, step_seconds: 70, results: [], restored: false, message: "", ended: "" });

test("a cap test polled every 2 s until it finishes", async () => {
    const t = await openBlock();
    await setStatus(t, null);
    await t.page.click(".tune-start");
    await t.settle();
    const start = (await t.calls()).find((c) => c.name === "gpu_tune_start");
    assert.deepEqual(start.args, { uuid: "GPU-a", minerKey: KEY, restoreCapMhz: 2400, restoreOffsetMhz: 50, offsetCapMhz: null });
    assert.deepEqual(await hint(t), ["Starting the efficiency test…"]);
    assert.equal(await t.page.isVisible(".tune-stop"), true);
    await t.page.clock.runFor(2000);
    assert.deepEqual(await hint(t), ["Starting the efficiency test…"], "an empty reply skips the round");
    await setStatus(t, running(1));
    await t.page.clock.runFor(2000);
    assert.deepEqual(await hint(t), ["Testing 2,775 MHz (step 1 of 8): measuring. About 9 minutes left."]);
    const done = { ...running(8), state: "done", phase: "", restored: true, message: "Finished.",
        results: [{ cap_mhz: 2775, offset_mhz: 0, clock_mhz: 2760, power_w: 300, hashrate: 3000, efficiency: 10, checked: 0, confirmed: false, hold: false, problem: null },
            { cap_mhz: 2007, offset_mhz: 0, clock_mhz: 2000, power_w: 150, hashrate: 2400, efficiency: 16, checked: 0, confirmed: false, hold: false, problem: null }] };
    await setStatus(t, done);
    await t.page.clock.runFor(2000);
    assert.deepEqual(await hint(t), ["Done. Your previous core speed is back on. Pick a row to use it."]);
    assert.deepEqual(await notes(t), ["success: The efficiency test finished."]);
    const polls = await t.count("gpu_tune_status");
    await t.page.clock.runFor(6000);
    assert.equal(await t.count("gpu_tune_status"), polls, "the polling stops with the test");
    // The most efficient row first in its group is marked; Use snaps 2007 to the slider's 2010.
    assert.deepEqual(await t.page.$$eval(".tune-results tbody tr", (rs) => rs.map((r) => [r.className, r.cells[0].textContent, r.cells[4].textContent])),
        [["", "2,775 MHz", "Use"], ["tune-best", "2,007 MHz", "Most efficient Use"]]);
    assert.deepEqual(await t.page.$$eval(".tune-results tbody tr", (rs) => rs.map((r) => r.cells[3].textContent)), ["10.0 H/s/瓦", "16.0 H/s/瓦"]);
    await t.page.click(".tune-best .tune-use");
    await t.settle();
    assert.equal(await t.page.inputValue(".power-core"), "2010");
    assert.equal(await t.page.isChecked(".power-core-on"), true);
    assert.equal(await t.page.isDisabled(".power-core"), false);
    assert.equal(await t.page.inputValue(".power-offset"), "0", "a cap row leaves the offset");
    assert.equal(await t.page.evaluate(() => window.__applied), 1);
    await t.close();
});

test("a failed start and a stop", async () => {
    const t = await openBlock();
    await t.fake(() => window.__fake.setReply("gpu_tune_start", { error: "An efficiency test is already running." }));
    await t.page.click(".tune-start");
    await t.settle();
    assert.deepEqual(await hint(t), ["The test stopped: An efficiency test is already running."]);
    await t.page.clock.runFor(4000);
    assert.equal(await t.count("gpu_tune_status"), 0);

    // Offset mode needs the core box on; then the slider's value is the cap to test at.
    await t.fake(() => window.__fake.setReply("gpu_tune_start", { value: null }));
    await t.page.click(".tune-start-offset");
    await t.settle();
    assert.deepEqual(await notes(t), ["error: Turn on the core speed limit and set the speed you want to run at first."]);
    await t.page.check(".power-core-on");
    await setStatus(t, { mode: "offset", stage: "offset", state: "running", phase: "settling", step: 1, steps: 14, testing_mhz: 2400, testing_offset_mhz: 0, results: [], restored: false, message: "", ended: "", step_seconds: 30 });
    await t.page.click(".tune-start-offset");
    await t.settle();
    const start = (await t.calls()).filter((c) => c.name === "gpu_tune_start").at(-1);
    assert.equal(start.args.offsetCapMhz, 2400);
    await t.page.clock.runFor(2000);
    assert.deepEqual(await hint(t), ["Testing +0 MHz at 2,400 MHz (step 1 of up to 14): letting the speed settle."]);
    await t.page.click(".tune-stop");
    await t.settle();
    assert.equal(await t.count("gpu_tune_cancel"), 1);
    assert.equal((await notes(t)).at(-1), "success: Stopping the test and putting your core speed back…");
    await t.fake(() => window.__fake.setReply("gpu_tune_cancel", { error: "no efficiency test is running" }));
    await t.page.click(".tune-stop");
    await t.settle();
    assert.equal((await notes(t)).at(-1), "error: no efficiency test is running");
    await t.close();
});

test("disabled reasons", async () => {
    const t = await openBlock({ mining: false });
    const reason = () => t.page.textContent(".tune-reason");
    assert.equal(await t.page.isDisabled(".tune-start"), true);
    assert.equal(await reason(), "Start mining on this GPU first; the test measures it while it mines.");
    assert.equal(await t.page.getAttribute(".tune-start-offset", "data-tip"), await reason());
    // The next state answer with the miner mining redraws the block.
    await t.page.evaluate((key) => {
        window.__tp.state.miners[0].mining = true;
        window.__tp.gpuTune = { uuid: "GPU-b", status: { state: "running" } };
        window.__mod.refreshTuneBlocks(window.__tp);
    }, KEY);
    assert.equal(await reason(), "Another GPU is being tested. Wait for it to finish.");
    await t.page.evaluate(() => {
        window.__tp.gpuTune = null;
        window.__tp.gpuPower.busy = true;
        window.__mod.renderTuneBlock(document.querySelector(".tune-block"), window.__tp);
    });
    assert.equal(await t.page.isDisabled(".tune-start"), true, "an apply under way");
    assert.equal(await t.page.$(".tune-reason"), null);
    await t.close();
});
