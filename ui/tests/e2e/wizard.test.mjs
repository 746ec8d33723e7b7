import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { ADDRESS_VECTORS as VECTORS, notes, openPage, saves, startRig } from "./rig.mjs";

let rig;
before(async () => { rig = await startRig(); });
after(async () => { await rig?.stop(); });

const WALLET = VECTORS.wallet[0].input;
const TWELVE = VECTORS.seed[0].input;
const DEFAULT_POOL = "stratum+tcp://pool.invalid:7048";
// Neither mining nor connected: the wizard is free to open.
const IDLE = "window.__fake.state.phase = 'idle'; window.__fake.state.pool.connected = false;";
const fresh = (settings = {}) => ({ version: 1, selected_device: "GPU-5f1c2a9e-0002", window: null, settings: { pool_url: DEFAULT_POOL, pool_preset: "pool-a-tcp", ...settings } });
const isOpen = (t) => t.page.isVisible("#firstRun");

async function dialog(t) {
    return t.page.evaluate(() => {
        const $ = (id) => document.getElementById(id);
        return {
            label: $("wizardStepLabel").textContent,
            step1: !$("wizardStep1").hidden,
            step2: !$("wizardStep2").hidden,
            back: !$("wizardBack").disabled,
            next: !$("wizardNext").hidden,
            finish: $("wizardFinish").hidden ? null : $("wizardFinish").textContent,
            walletError: $("wizardWalletError").textContent,
            workerError: $("wizardWorkerError").textContent,
        };
    });
}
const STEP1 = { label: "Step 1 of 2", step1: true, step2: false, back: false, next: true, finish: null, walletError: "", workerError: "" };
const STEP2 = { label: "Step 2 of 2", step1: false, step2: true, back: true, next: false, finish: "Finish setup", walletError: "", workerError: "" };

test("when the wizard opens at start-up", async () => {
    const cases = [
        ["a fresh file, idle", { ui: fresh(), initScript: IDLE }, true],
        ["no settings at all, idle", { ui: { version: 1 }, initScript: IDLE }, true],
        ["no state reply", { ui: fresh(), replies: { api_state: { error: "connection refused" } } }, true],
        ["mining", { ui: fresh(), initScript: "window.__fake.state.pool.connected = false;" }, false],
        ["idle but the pool connected", { ui: fresh(), initScript: "window.__fake.state.phase = 'idle';" }, false],
        ["finished before", { ui: fresh({ first_run_done: true }), initScript: IDLE }, false],
        ["a pop-out window", { ui: fresh(), initScript: IDLE, query: "?panel=gpus" }, false],
    ];
    for (const [name, opts, open] of cases) {
        const t = await openPage(rig, opts);
        assert.equal(await isOpen(t), open, name);
        if (open) {
            assert.deepEqual(await dialog(t), STEP1, name);
            assert.equal(await t.page.evaluate(() => document.activeElement.id), "wizardWallet", name);
        }
        await t.close();
    }
});

test("step 1: the saved values, the checks, Enter, Back; Escape and a click beside it leave it open", async () => {
    const t = await openPage(rig, { ui: fresh({ worker: "", wallet: "" }), initScript: IDLE });
    assert.deepEqual([await t.page.inputValue("#wizardWallet"), await t.page.inputValue("#wizardWorker")], ["", "default"]);
    assert.equal(await t.page.textContent("#wizardTitle"), "Set up mining");
    await t.page.fill("#wizardWallet", TWELVE);
    await t.page.click("#wizardNext");
    assert.deepEqual(await dialog(t), { ...STEP1, walletError: "That looks like a seed phrase. Never paste a recovery phrase or private key here; enter only your public ZLV wallet address." });
    await t.page.fill("#wizardWallet", `<img src=x onerror="window.__pwned=1">`);
    await t.page.fill("#wizardWorker", "a\tb");
    await t.page.press("#wizardWorker", "Enter");
    assert.deepEqual(await dialog(t), { ...STEP1, walletError: "A payout address cannot contain spaces.", workerError: "The rig name contains a character that isn't allowed." });
    assert.deepEqual(await t.page.evaluate(() => [document.querySelectorAll("img").length, window.__pwned ?? null]), [0, null]);
    // Enter in the wallet field does nothing; in the rig field it is Next.
    await t.page.fill("#wizardWallet", WALLET);
    await t.page.fill("#wizardWorker", " rig-9 ");
    await t.page.press("#wizardWallet", "Enter");
    assert.equal((await dialog(t)).label, "Step 1 of 2");
    await t.page.press("#wizardWorker", "Enter");
    assert.deepEqual(await dialog(t), STEP2);
    assert.equal(await t.page.isChecked("#wizardStartNow"), false);
    await t.page.keyboard.press("Escape");
    await t.page.mouse.click(5, 5);
    assert.equal(await isOpen(t), true);
    await t.page.click("#wizardBack");
    assert.deepEqual(await dialog(t), STEP1);
    assert.deepEqual(await saves(t), []);
    await t.close();
});

test("Later saves nothing, and the wizard is back at the next start", async () => {
    const ui = fresh();
    let t = await openPage(rig, { ui, initScript: IDLE });
    await t.page.click("[data-action=wizard-later]");
    await t.settle();
    assert.equal(await isOpen(t), false);
    assert.deepEqual(await notes(t), ["success|You can finish setup any time from Settings."]);
    assert.deepEqual(await saves(t), []);
    await t.close();
    t = await openPage(rig, { ui, initScript: IDLE });
    assert.equal(await isOpen(t), true);
    await t.close();
});

test("Finish saves the lower-cased wallet with first_run_done and fills the form", async () => {
    const t = await openPage(rig, { ui: fresh({ hash_unit: "GH/s", stats_interval_ms: 3000 }), initScript: IDLE });
    await t.page.fill("#wizardWallet", WALLET.toUpperCase());
    await t.page.fill("#wizardWorker", "  rig-9 ");
    await t.page.click("#wizardNext");
    await t.page.click("#wizardFinish");
    await t.settle();
    assert.equal(await isOpen(t), false);
    assert.deepEqual(await saves(t), [{
        settings: {
            pool_url: DEFAULT_POOL, pool_preset: "pool-a-tcp", wallet: WALLET, worker: "rig-9", target_mode: "scaled",
            hash_unit: "GH/s", stats_interval_ms: 3000, start_minimized: false, first_run_done: true,
        },
        selected_device: "GPU-5f1c2a9e-0002",
    }]);
    assert.deepEqual(await notes(t), ["success|Setup complete."]);
    assert.deepEqual([await t.page.inputValue("#wallet"), await t.page.inputValue("#worker")], [WALLET, "rig-9"]);
    assert.equal(await t.count("daemon_start"), 0);
    await t.close();
});

test("Start mining now: the button says so, and mining starts after the save", async () => {
    const t = await openPage(rig, { ui: fresh(), initScript: IDLE });
    await t.page.fill("#wizardWallet", WALLET);
    await t.page.click("#wizardNext");
    await t.page.check("#wizardStartNow");
    assert.equal(await t.page.textContent("#wizardFinish"), "Start mining");
    await t.page.uncheck("#wizardStartNow");
    assert.equal(await t.page.textContent("#wizardFinish"), "Finish setup");
    await t.page.check("#wizardStartNow");
    await t.page.click("#wizardFinish");
    await t.settle();
    const calls = (await t.calls()).map((c) => c.name).filter((n) => ["ui_save", "daemon_start", "mining_start"].includes(n));
    assert.deepEqual(calls, ["ui_save", "daemon_start", "mining_start"]);
    const start = (await t.calls()).find((c) => c.name === "daemon_start");
    assert.deepEqual(start.args, { wallet: WALLET, worker: "default", pool: DEFAULT_POOL, targetMode: "scaled" });
    assert.deepEqual(await notes(t), ["success|Setup complete.", "success|Mining started."]);
    await t.close();
});

test("a failing save: its message, Start still works, and the wizard returns after a reload", async () => {
    const ui = fresh();
    let t = await openPage(rig, { ui, initScript: IDLE, replies: { ui_save: { error: "disk full" } } });
    await t.page.fill("#wizardWallet", WALLET);
    await t.page.fill("#wizardWorker", "rig-3");
    await t.page.click("#wizardNext");
    await t.page.check("#wizardStartNow");
    await t.page.click("#wizardFinish");
    await t.settle();
    assert.equal(await isOpen(t), false);
    assert.deepEqual(await notes(t), ["error|Could not save setup: disk full"]);
    assert.equal(await t.count("daemon_start"), 0, "no start after a failed save");
    await t.page.click("#startBtn");
    await t.settle();
    const start = (await t.calls()).find((c) => c.name === "daemon_start");
    assert.deepEqual(start.args, { wallet: WALLET, worker: "rig-3", pool: DEFAULT_POOL, targetMode: "scaled" });
    await t.close();
    t = await openPage(rig, { ui, initScript: IDLE });
    assert.equal(await isOpen(t), true);
    assert.equal(await t.page.inputValue("#wizardWallet"), "");
    await t.close();
});

// The log line goes into the page's list of lines, which the Logs view draws until the next
// poll replaces it: the wizard's module on a recorded context shows it.
test("Finish appends the first-run line to the page's log lines", async () => {
    const t = await openPage(rig, { ui: fresh({ first_run_done: true }) });
    const got = await t.page.evaluate(async (wallet) => {
        const { finishWizard, openWizard } = await import("/src/wizard/view.js");
        const s = await import("/src/settings.js");
        const { english } = await import("/src/i18n.js");
        const presets = s.buildPoolPresets(english);
        const rendered = [];
        const ctx = {
            doc: document,
            page: { settings: { ...s.buildDefaultSettings(s.buildPoolServers(presets, english)), wallet: "" }, selectedDevice: null, logs: ["older line"], wizardDraft: {} },
            translate: english,
            notify: () => {},
            invoke: async () => ({}),
            hooks: { renderLogView: (p) => rendered.push([...p.logs]) },
            poolPresets: presets,
            poolServers: s.buildPoolServers(presets, english),
            targetModes: s.buildTargetModes(english, presets),
            startMining: async () => {},
        };
        openWizard(ctx);
        document.getElementById("wizardWallet").value = wallet;
        document.getElementById("wizardWorker").value = "rig 5";
        await finishWizard(ctx);
        return { logs: ctx.page.logs, rendered };
    }, WALLET);
    assert.deepEqual(got.logs, ["older line", "first-run completed for worker rig 5"]);
    assert.deepEqual(got.rendered, [got.logs]);
    await t.close();
});
