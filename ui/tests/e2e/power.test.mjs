// The "Power and clocks" panel in the built page, over the power fixtures that the real command
// bodies render from the fake NVML; and the power steps that the mining flows run around a start.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { FIXTURES, openPage, startRig } from "./rig.mjs";

let rig;
before(async () => { rig = await startRig(); });
after(async () => { await rig?.stop(); });

const UI_JSON = { version: 1, selected_device: null, window: null, settings: { first_run_done: true, wallet: "w" } };
const BOOT = FIXTURES.power.boot;
const [A, B, C] = FIXTURES.power.devices.map((d) => d.uuid);

async function settings(t) {
    await t.page.click("#tabSettings");
    await t.settle();
}

const notes = (t) => t.page.$$eval(".notification:not(.closing)", (ns) => ns.map((n) => ({ kind: n.dataset.kind, id: n.dataset.id ?? null, text: n.querySelector(".notification-body").textContent })));
const calls = async (t, name) => (await t.calls()).filter((c) => c.name === name).map((c) => c.args);
const savedProfile = (t) => t.fake(() => window.__fake.ui.gpu_power ?? null);
// A request that sets nothing: the GPU's defaults.
const blank = (uuid) => ({ uuid, power_limit_w: null, memory_clock_mhz: null, core_clock_cap_mhz: null, core_offset_mhz: null });

async function setRange(t, selector, value) {
    await t.page.$eval(selector, (el, v) => {
        el.value = String(v);
        el.dispatchEvent(new Event("input", { bubbles: true }));
    }, value);
}

test("one card per GPU, drawn from the power state and the device catalog", async () => {
    const t = await openPage(rig, { ui: UI_JSON });
    assert.equal(await t.count("gpu_power_state"), 0, "read only when Settings is shown");
    await settings(t);
    assert.equal(await t.count("gpu_power_state"), 1);
    const cards = await t.page.$$eval("#powerCards .power-card", (cs) => cs.map((c) => ({
        uuid: c.dataset.uuid,
        name: c.querySelector(".power-name").textContent,
        bus: c.querySelector(".power-bus")?.textContent ?? null,
        tip: c.querySelector(".power-bus")?.dataset.tip ?? null,
        status: c.querySelector(".power-status").textContent,
        values: [...c.querySelectorAll(".power-value")].map((v) => v.textContent),
        disabled: [...c.querySelectorAll("input")].map((i) => `${i.className}:${i.disabled}`),
        // What the card gives its test block; the block adds what it remembers itself.
        tune: c.querySelector(".tune-block") ? { uuid: c.querySelector(".tune-block").dataset.uuid, offset: c.querySelector(".tune-block").dataset.offset } : null,
    })));
    assert.deepEqual(cards.map((c) => c.uuid), [A, B, C]);
    assert.equal(cards[0].name, "NVIDIA GeForce RTX 5090");
    assert.equal(cards[0].bus, "Bus 01:00.0");
    assert.equal(cards[0].tip, `PCI bus address 00000000:01:00.0\nUUID ${A}`);
    assert.equal(cards[0].status, "Right now: 412 W (limit 575 W) · core 2730 MHz · memory 14001 MHz");
    assert.deepEqual(cards[0].values, ["575 W · 100% of default (575 W)", "14001 MHz (driver default)", "3090 MHz", "Off"]);
    assert.deepEqual(cards[0].disabled, ["power-limit:false", "power-memory:false", "power-core-on:false", "power-core:true", "power-offset:true"]);
    assert.deepEqual(cards[0].tune, { uuid: A, offset: "1" });
    // Nothing of the second can be changed: no core controls and no test block.
    assert.equal(cards[1].status, "Right now: 251 W (limit N/A) · core 2617 MHz · slowed by the power limit");
    assert.deepEqual(cards[1].values, ["This GPU doesn't allow changing its power limit.", "Driver default"]);
    assert.deepEqual(cards[1].disabled, ["power-limit:true", "power-memory:true"]);
    assert.equal(cards[1].tune, null);
    assert.equal(await t.page.textContent(`.power-card[data-uuid="${B}"] .hint`), "This GPU doesn't allow changing its memory speed.");
    assert.equal(cards[2].bus, "Bus 03:00.0");
    assert.deepEqual(cards[2].tune, { uuid: C, offset: "0" });
    assert.equal(await t.page.isDisabled("#powerApply"), false);
    assert.equal(await t.page.isDisabled("#powerRestore"), false);
    // A slider's label follows it; enabling the core limit enables both core sliders.
    await setRange(t, `.power-card[data-uuid="${A}"] .power-limit`, 450);
    await setRange(t, `.power-card[data-uuid="${A}"] .power-memory`, 1);
    await t.page.click(`.power-card[data-uuid="${A}"] .power-core-on`);
    await setRange(t, `.power-card[data-uuid="${A}"] .power-offset`, 125);
    assert.deepEqual(await t.page.$$eval(`.power-card[data-uuid="${A}"] .power-value`, (vs) => vs.map((v) => v.textContent)),
        ["450 W · 78% of default (575 W)", "810 MHz", "3090 MHz", "+125 MHz"]);
    assert.equal(await t.page.isDisabled(`.power-card[data-uuid="${A}"] .power-offset`), false);
    await t.close();
});

test("Apply: the cards' requests, the profile saved, an offset while mining marks at once, idle not", async () => {
    for (const phase of ["mining", "idle"]) {
        const t = await openPage(rig, { ui: UI_JSON });
        if (phase === "idle") {
            await t.fake(() => { window.__fake.state.phase = "idle"; });
            await t.page.clock.runFor(2000);
        }
        await settings(t);
        await t.fake(() => window.__fake.hold("gpu_power_apply"));
        await setRange(t, `.power-card[data-uuid="${A}"] .power-limit`, 450);
        await t.page.click(`.power-card[data-uuid="${A}"] .power-core-on`);
        await setRange(t, `.power-card[data-uuid="${A}"] .power-core`, 2700);
        await setRange(t, `.power-card[data-uuid="${A}"] .power-offset`, 100);
        await setRange(t, `.power-card[data-uuid="${C}"] .power-memory`, 0);
        await t.page.click("#powerApply");
        await t.settle();
        // Under way: one apply at a time, and the panel is not read again meanwhile.
        assert.deepEqual(await notes(t), [{ kind: "info", id: "gpu-power", text: "Waiting for administrator permission…" }]);
        assert.equal(await t.page.isDisabled("#powerApply"), true);
        assert.equal(await t.page.isDisabled("#powerRestore"), true);
        await t.page.click("#tabDashboard");
        await settings(t);
        assert.equal(await t.count("gpu_power_state"), 1);
        await t.page.clock.runFor(60_000);
        assert.equal((await notes(t))[0]?.text, "Waiting for administrator permission…", "sticky");
        await t.fake(() => window.__fake.release("gpu_power_apply"));
        await t.settle();

        const want = [
            { uuid: A, power_limit_w: 450, memory_clock_mhz: null, core_clock_cap_mhz: 2700, core_offset_mhz: 100 },
            { uuid: B, power_limit_w: null, memory_clock_mhz: null, core_clock_cap_mhz: null, core_offset_mhz: null },
            { uuid: C, power_limit_w: 170, memory_clock_mhz: 405, core_clock_cap_mhz: null, core_offset_mhz: null },
        ];
        assert.deepEqual(await calls(t, "gpu_power_apply"), [{ requests: want }], phase);
        assert.deepEqual(await savedProfile(t), {
            auto_apply: false, applied_boot: BOOT, offset_session_open: phase === "mining",
            devices: Object.fromEntries(want.map((r) => [r.uuid, r])),
        }, phase);
        assert.deepEqual((await notes(t)).map((n) => [n.kind, n.text]), [
            ["success", "NVIDIA GeForce RTX 5090: power limit 450 W, core clock cap 2700 MHz, core offset +100 MHz; NVIDIA GeForce RTX 5080: defaults restored; NVIDIA GeForce RTX 3060: power limit 170 W, memory clock 405 MHz"],
            ["success", "Power settings applied."],
        ]);
        assert.equal(await t.count("gpu_power_state"), 2, "read again after the apply");
        // The cards are drawn again from the saved requests.
        assert.deepEqual(await t.page.$$eval(`.power-card[data-uuid="${A}"] .power-value`, (vs) => vs.map((v) => v.textContent)),
            ["450 W · 78% of default (575 W)", "14001 MHz (driver default)", "2700 MHz", "+100 MHz"]);
        assert.equal(await t.page.isDisabled("#powerApply"), false);
        await t.close();
    }
});

test("a failed apply changes no profile; outcomes not ok still record the requests", async () => {
    const declined = "Administrator permission was declined; nothing was changed.";
    const t = await openPage(rig, { ui: UI_JSON, replies: { gpu_power_apply: { error: declined } } });
    await settings(t);
    await t.page.click("#powerApply");
    await t.settle();
    assert.deepEqual(await notes(t), [{ kind: "error", id: "gpu-power", text: declined }]);
    assert.equal(await t.count("ui_save"), 0);
    assert.equal(await t.page.isDisabled("#powerApply"), false);

    const outcomes = [{ uuid: A, ok: false, messages: ["power limit: administrator rights are required"] }, { uuid: "GPU-unknown", ok: true, messages: [] }];
    await t.fake((o) => window.__fake.setReply("gpu_power_apply", { value: { boot: "1796990060", outcomes: o } }), outcomes);
    await t.page.click("#powerApply");
    await t.settle();
    const shown = await notes(t);
    assert.deepEqual(shown.find((n) => n.id === "gpu-power"), { kind: "error", id: "gpu-power", text: "NVIDIA GeForce RTX 5090: not fully applied: power limit: administrator rights are required; GPU: defaults restored" });
    assert.ok(!shown.some((n) => n.text === "Power settings applied."));
    assert.equal((await savedProfile(t)).applied_boot, "1796990060");

    await t.fake(() => window.__fake.setReply("gpu_power_apply", { value: { boot: "1796990060", outcomes: [] } }));
    await t.page.click("#powerApply");
    await t.settle();
    assert.equal((await notes(t)).find((n) => n.id === "gpu-power").text, "No GPU settings were changed.");
    await t.close();
});

test("Restore defaults and the auto-apply box; a failing save says so and keeps the change", async () => {
    const ui = { ...UI_JSON, gpu_power: { auto_apply: true, applied_boot: BOOT, offset_session_open: true, devices: { [A]: { uuid: A, power_limit_w: 450 } } } };
    const t = await openPage(rig, { ui });
    await settings(t);
    assert.equal(await t.page.isChecked("#powerAutoApply"), true);
    await t.page.click("#powerRestore");
    await t.settle();
    assert.deepEqual(await calls(t, "gpu_power_apply"), [{ requests: [blank(A), blank(B), blank(C)] }]);
    assert.deepEqual(await savedProfile(t), { auto_apply: true, applied_boot: null, offset_session_open: false, devices: {} });
    assert.equal((await notes(t)).at(-1).text, "Power settings are back to the GPU's defaults.");

    await t.page.click("#powerAutoApply");
    await t.settle();
    assert.equal((await savedProfile(t)).auto_apply, false);
    assert.equal(await t.count("gpu_power_apply"), 1, "the box applies nothing");

    await t.fake(() => window.__fake.setReply("ui_save", { error: "the disk is full" }));
    await t.page.click("#powerAutoApply");
    await t.settle();
    assert.equal((await notes(t)).at(-1).text, "Could not save GPU power settings: the disk is full");
    assert.equal((await notes(t)).at(-1).kind, "error");
    // Drawn again from the profile in memory, the box keeps the unsaved change.
    await t.page.click("#tabDashboard");
    await settings(t);
    assert.equal(await t.page.isChecked("#powerAutoApply"), true);
    await t.close();
});

test("no GPU: one hint and both buttons disabled", async () => {
    const cases = [
        [{ error: "could not load NVML: loading libnvidia-ml.so.1 failed: no such file" }, "Power controls need an NVIDIA GPU and driver (could not load NVML: loading libnvidia-ml.so.1 failed: no such file)."],
        [{ value: { available: false, reason: "NVML is missing the export nvmlDeviceGetUUID", devices: [] } }, "Power controls need an NVIDIA GPU and driver (NVML is missing the export nvmlDeviceGetUUID)."],
        [{ value: { available: true, elevated: false, boot: BOOT, devices: [] } }, "No NVIDIA GPU was found."],
    ];
    for (const [reply, hint] of cases) {
        const t = await openPage(rig, { ui: UI_JSON, replies: { gpu_power_state: reply } });
        await settings(t);
        assert.equal(await t.page.textContent("#powerCards"), hint);
        assert.equal(await t.page.$$eval("#powerCards .power-card", (c) => c.length), 0);
        assert.equal(await t.page.isDisabled("#powerApply"), true);
        assert.equal(await t.page.isDisabled("#powerRestore"), true);
        await t.close();
    }
});

test("a hostile GPU name and native texts show literally and make no element", async () => {
    const hostile = `<img src=x onerror="window.__pwned=1">"quoted" 'single' back\\slash`;
    const power = structuredClone(FIXTURES.power);
    power.devices[0].name = hostile;
    const t = await openPage(rig, { ui: UI_JSON, replies: { gpu_power_state: { value: power }, gpu_power_apply: { value: { boot: BOOT, outcomes: [{ uuid: A, ok: false, messages: [hostile] }] } } } });
    await settings(t);
    assert.equal(await t.page.textContent(`.power-card[data-uuid="${A}"] .power-name`), hostile);
    await t.page.click("#powerApply");
    await t.settle();
    assert.equal((await notes(t)).find((n) => n.id === "gpu-power").text, `${hostile}: not fully applied: ${hostile}`);
    assert.equal(await t.page.$$eval("img", (i) => i.length), 0);
    assert.equal(await t.page.evaluate(() => window.__pwned), undefined);
    await t.close();
});

test("Chinese: the panel's texts are translated", async () => {
    const t = await openPage(rig, { ui: UI_JSON, locale: "zh-CN" });
    await settings(t);
    assert.equal(await t.page.textContent("#powerApply"), "应用");
    assert.equal(await t.page.textContent(`.power-card[data-uuid="${B}"] .power-value`), "此显卡不允许更改功耗上限。");
    await t.close();
});

// The power steps of the mining flows, run as the start and stop of mining run them, in a page
// state of the test's own: the module is loaded into the page beside the page's own copy.
async function steps(t, profile, script, extra = {}) {
    return t.page.evaluate(async ({ profile, script, extra }) => {
        const view = await import("/src/power_view.js");
        const { normalisePowerProfile } = await import("/src/power.js");
        const { makeTranslate } = await import("/src/i18n.js");
        const { createNotifier } = await import("/src/notify.js");
        const translate = makeTranslate("en");
        view.configurePowerView({ doc: document, translate, notify: createNotifier(document, translate) });
        const page = { state: { phase: "idle" }, catalog: null, gpuTune: null, gpuPower: { state: null, profile: normalisePowerProfile(profile), busy: false } };
        Object.assign(page, extra.page ?? {});
        Object.assign(page.gpuPower, extra.gpuPower ?? {});
        const out = {};
        for (const step of script) {
            if (step === "reapply") await view.reapplyPowerAfterReboot(page);
            else if (step === "apply") await view.applyPowerSettings(page);
            else if (step === "restore") await view.restorePowerDefaults(page);
            else if (step === "open") out.marked = await view.openOffsetSession(page);
            else if (step === "close") await view.closeOffsetSession(page);
            else if (step === "failed start") {
                // A start that fails takes back only a mark that it set itself.
                try {
                    await window.__ZLV__.invoke("daemon_start", { wallet: "w", worker: "default", pool: "p" });
                } catch {
                    if (out.marked) await view.closeOffsetSession(page);
                }
            }
        }
        return { ...out, profile: page.gpuPower.profile };
    }, { profile, script, extra });
}

test("while this page's efficiency test runs, Apply is refused and Restore defaults is not", async () => {
    const t = await openPage(rig, { ui: UI_JSON });
    await settings(t);  // the cards that Apply would read
    const running = { page: { gpuTune: { uuid: A, status: { mode: "cap", state: "running", results: [] } } }, gpuPower: { state: FIXTURES.power } };
    await steps(t, {}, ["apply"], running);
    assert.equal(await t.count("gpu_power_apply"), 0);
    assert.deepEqual((await notes(t)).map((n) => [n.kind, n.text]), [["error", "Wait for the efficiency test to finish, or stop it, before changing settings."]]);
    const r = await steps(t, {}, ["restore"], running);
    assert.deepEqual(await calls(t, "gpu_power_apply"), [{ requests: [blank(A), blank(B), blank(C)] }]);
    assert.equal(r.profile.applied_boot, null);
    await t.close();
});

test("re-applying at the start of mining: four cases of the boot stamp", async () => {
    const saved = {
        [A]: { uuid: A, power_limit_w: 450, memory_clock_mhz: null, core_clock_cap_mhz: 2700, core_offset_mhz: 100 },
        "GPU-gone": { uuid: "GPU-gone", power_limit_w: 200, memory_clock_mhz: null, core_clock_cap_mhz: null, core_offset_mhz: null },
    };
    const later = "1797000000";
    const cases = [
        { what: "same session", boot: BOOT, profile: { applied_boot: Number(BOOT) }, apply: null, note: null },
        { what: "after a restart", boot: later, profile: { applied_boot: Number(BOOT) }, apply: [saved[A]], note: ["success", "Your power settings were applied again."] },
        { what: "never applied", boot: BOOT, profile: { applied_boot: null }, apply: [saved[A]], note: ["success", "Your power settings were applied again."] },
        {
            what: "after a restart that ended an offset session",
            boot: later,
            profile: { applied_boot: Number(BOOT), offset_session_open: true },
            apply: [{ ...saved[A], core_offset_mhz: null }],
            note: ["error", "Mining didn't stop cleanly last time, so your core offset was turned off. Check it before turning it back on in Settings."],
        },
        { what: "auto-apply off", boot: later, profile: { auto_apply: false, applied_boot: Number(BOOT) }, apply: null, note: null, noRead: true },
    ];
    for (const c of cases) {
        const t = await openPage(rig, { ui: UI_JSON });
        await t.fake((boot) => { window.__fake.power.boot = boot; }, c.boot);
        const before = await t.count("gpu_power_state");
        const { profile } = await steps(t, { auto_apply: true, offset_session_open: false, devices: saved, ...c.profile }, ["reapply"]);
        assert.equal(await t.count("gpu_power_state"), before + (c.noRead ? 0 : 1), c.what);
        const applied = await calls(t, "gpu_power_apply");
        assert.deepEqual(applied, c.apply ? [{ requests: c.apply }] : [], c.what);
        const shown = (await notes(t)).filter((n) => n.id !== "gpu-power").map((n) => [n.kind, n.text]);
        assert.deepEqual(shown, c.note ? [c.note] : [], c.what);
        if (c.apply) {
            assert.equal(profile.applied_boot, c.boot, c.what);
            assert.deepEqual((await savedProfile(t)).applied_boot, c.boot, c.what);
            assert.equal(profile.offset_session_open, false, c.what);
        } else {
            assert.equal(await t.count("ui_save"), 0, c.what);
        }
        if (c.profile.offset_session_open) assert.equal(profile.devices[A].core_offset_mhz, null, "the saved offset is dropped");
        await t.close();
    }
    // Outcomes not ok: said, and mining starts with the GPU's current settings.
    const t = await openPage(rig, { ui: UI_JSON, replies: { gpu_power_apply: { value: { boot: "1797000000", outcomes: [{ uuid: A, ok: false, messages: ["x"] }] } } } });
    await steps(t, { auto_apply: true, applied_boot: 1, devices: saved }, ["reapply"]);
    assert.equal((await notes(t)).at(-1).text, "Your power settings weren't applied, so mining uses the GPU's current settings.");
    await t.close();
});

test("the offset session: marked at the start, cleared at the stop; an unclean end is reported; a failed start leaves no mark", async () => {
    const withOffset = { devices: { [A]: { uuid: A, core_clock_cap_mhz: 2700, core_offset_mhz: 100 } } };
    let t = await openPage(rig, { ui: UI_JSON });
    let r = await steps(t, withOffset, ["open"]);
    assert.equal(r.marked, true);
    assert.equal((await savedProfile(t)).offset_session_open, true);
    r = await steps(t, { ...withOffset, offset_session_open: true }, ["close"]);
    assert.equal((await savedProfile(t)).offset_session_open, false);
    await t.close();

    // Still set at the next start: said, the mark stays, mining starts.
    t = await openPage(rig, { ui: UI_JSON });
    r = await steps(t, { ...withOffset, offset_session_open: true }, ["open"]);
    assert.equal(r.marked, false);
    assert.equal(r.profile.offset_session_open, true);
    assert.equal(await t.count("ui_save"), 0);
    assert.deepEqual((await notes(t)).map((n) => n.text), ["Mining didn't stop cleanly last time while a core offset was on. If it happens again, lower the offset."]);
    await t.close();

    // No offset saved: nothing to mark.
    t = await openPage(rig, { ui: UI_JSON });
    r = await steps(t, { devices: { [A]: { uuid: A, power_limit_w: 450 } } }, ["open", "close"]);
    assert.equal(r.marked, false);
    assert.equal(await t.count("ui_save"), 0);
    await t.close();

    // A failed start takes back the mark it set, not one left from before.
    for (const [open, want] of [[false, false], [true, true]]) {
        t = await openPage(rig, { ui: UI_JSON, replies: { daemon_start: { error: "configuration: unknown target mode x" } } });
        r = await steps(t, { ...withOffset, offset_session_open: open }, ["open", "failed start"]);
        assert.equal(r.profile.offset_session_open, want, `mark before: ${open}`);
        if (!open) assert.deepEqual((await calls(t, "ui_save")).map((a) => a.patch.gpu_power.offset_session_open), [true, false]);
        await t.close();
    }
});
