import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { ADDRESS_VECTORS as VECTORS, openPage, saves, startRig } from "./rig.mjs";

let rig;
before(async () => { rig = await startRig(); });
after(async () => { await rig?.stop(); });

const WALLET = VECTORS.wallet[0].input;
const DEFAULT_POOL = "stratum+tcp://pool.invalid:7048";
const SSL_WARNING = "Encrypted (stratum+ssl) pool addresses aren't supported yet; use the stratum+tcp address instead.";
const saved = (settings) => ({ version: 1, selected_device: "GPU-5f1c2a9e-0001", window: null, settings: { first_run_done: true, ...settings } });
// Open notifications as kind|id|text.
const notes = (t) => t.page.$$eval(".notification:not(.closing):not([data-id^='warning-'])", (ns) => ns.map((n) => `${n.dataset.kind}|${n.dataset.id ?? ""}|${n.querySelector(".notification-body").textContent}`));
const errorLines = (t) => t.page.evaluate(() => ["poolUrlError", "walletError", "workerError"].map((id) => document.getElementById(id).textContent));

async function openSettings(ui, opts = {}) {
    const t = await openPage(rig, { ui, ...opts });
    await t.page.click("#tabSettings");
    await t.settle();
    return t;
}

async function formState(t) {
    return t.page.evaluate(() => {
        const $ = (id) => document.getElementById(id);
        return {
            pool: $("poolPreset").selectedOptions[0]?.textContent,
            server: $("poolServerRow").hidden ? null : $("poolServer").value,
            address: $("poolUrlRow").hidden ? null : $("poolUrl").value,
            wallet: $("wallet").value,
            worker: $("worker").value,
            mode: $("targetMode").value,
            hint: $("targetModeHint").textContent,
            unit: $("hashUnit").value,
            seconds: $("statsInterval").value,
            tray: $("startMinimized").checked,
        };
    });
}

test("the form shows what the file holds", async () => {
    const base = { pool: "Pool A", server: "pool-a-tcp", address: null, wallet: "", worker: "default", mode: "scaled", hint: "Works with Pool A and Pool B and most other public pools.", unit: "TH/s", seconds: "2", tray: false };
    const cases = [
        ["1500 ms shows 2 s; the default preset", { pool_url: DEFAULT_POOL, pool_preset: "pool-a-tcp", stats_interval_ms: 1500 }, {}],
        ["custom holding a preset's address shows that preset", { pool_preset: "custom", pool_url: "stratum+tcp://vardiff.pool-b.invalid:3373" }, { pool: "Pool B", server: "pool-b-vardiff" }],
        ["an unknown preset shows custom with the address", { pool_preset: "gone-eu", pool_url: "stratum+tcp://old.example:1" }, { pool: "Another pool (enter its address)", server: null, address: "stratum+tcp://old.example:1" }],
        ["a region server", { pool_preset: "pool-a-sg-tcp", pool_url: "x", wallet: WALLET.toUpperCase(), worker: "rig-7", target_mode: "direct", hash_unit: "auto", stats_interval_ms: 60000, start_minimized: true },
            { server: "pool-a-sg-tcp", wallet: WALLET.toUpperCase(), worker: "rig-7", mode: "direct", hint: "Only for pools that already send per-tile targets. If shares are all rejected, switch back to Scaled.", unit: "auto", seconds: "60", tray: true }],
    ];
    for (const [name, settings, want] of cases) {
        const t = await openSettings(saved(settings));
        assert.deepEqual(await formState(t), { ...base, ...want }, name);
        await t.close();
    }
});

test("texts and attributes of the form, the panels and the option lists", async () => {
    const t = await openSettings(saved({ pool_url: DEFAULT_POOL }));
    const attrs = await t.page.evaluate(() => ["wallet", "worker", "poolUrl", "statsInterval", "wizardWallet", "wizardWorker"].map((id) => {
        const e = document.getElementById(id);
        return [id, e.getAttribute("placeholder"), e.getAttribute("autocomplete"), e.getAttribute("spellcheck"), e.type, e.min, e.max, e.step];
    }));
    assert.deepEqual(attrs, [
        ["wallet", "zlv1p…", "off", "false", "text", "", "", ""],
        ["worker", null, "off", null, "text", "", "", ""],
        ["poolUrl", "stratum+tcp://server:port", "off", "false", "text", "", "", ""],
        ["statsInterval", null, null, null, "number", "1", "60", "1"],
        ["wizardWallet", "zlv1p…", "off", "false", "text", "", "", ""],
        ["wizardWorker", null, "off", null, "text", "", "", ""],
    ]);
    assert.equal(await t.page.getAttribute("#settingsForm", "novalidate"), "");
    const options = await t.page.evaluate(() => Object.fromEntries(["poolPreset", "poolServer", "targetMode", "hashUnit"].map((id) =>
        [id, [...document.getElementById(id).options].map((o) => [o.value, o.textContent, o.title])])));
    assert.deepEqual(options.poolPreset.map((o) => o[1]), ["Pool A", "Pool B", "Another pool (enter its address)"]);
    assert.deepEqual(options.poolServer.map((o) => o[1]), ["Global", "Europe", "North America", "South America", "Singapore", "China (Hong Kong)", "Russia", "Middle East"]);
    assert.deepEqual(options.poolServer[1], ["pool-a-eu-tcp", "Europe", "stratum+tcp://eu.pool-a.invalid:7048"]);
    assert.deepEqual(options.targetMode.map((o) => o[1]), ["Scaled (recommended)", "Direct"]);
    assert.deepEqual(options.hashUnit.map((o) => o[0]), ["TH/s", "PH/s", "GH/s", "MH/s", "kH/s", "H/s", "auto"]);
    const fee = "Zolva Miner has a 1% developer fee. Every so often it mines for the developers for a few minutes, until 1% of the work the pool accepted from you is covered. Rejected and stale shares are not charged.";
    assert.equal(await t.page.textContent("#feeText"), fee);
    assert.equal(await t.page.textContent("#wizardFeeText"), fee);
    assert.equal(await t.page.textContent("#appVersion"), "Zolva Miner 0.1.7");
    assert.equal(await t.page.isVisible("details.advanced #targetMode"), false, "Advanced starts collapsed");
    // Picking the custom entry shows the address row and puts the focus in it; a preset pool
    // selects its first server.
    await t.page.selectOption("#poolPreset", "custom");
    assert.deepEqual([await t.page.isVisible("#poolUrl"), await t.page.isVisible("#poolServer")], [true, false]);
    assert.equal(await t.page.evaluate(() => document.activeElement.id), "poolUrl");
    await t.page.selectOption("#poolPreset", "pool-b");
    assert.deepEqual([await t.page.isVisible("#poolUrl"), await t.page.inputValue("#poolServer")], [false, "pool-b-vardiff"]);
    await t.close();
});

test("the version line stays empty when support_info fails", async () => {
    const t = await openSettings(saved({}), { replies: { support_info: { error: "no registry" } } });
    assert.equal(await t.page.textContent("#appVersion"), "");
    await t.close();
});

test("Save with errors: three lines, one notification, nothing saved", async () => {
    const t = await openSettings({ version: 1, selected_device: null, window: null });
    assert.deepEqual((await formState(t)).pool, "Another pool (enter its address)");
    assert.equal(await t.page.inputValue("#poolUrl"), "");
    await t.page.fill("#wallet", `<img src=x onerror="window.__pwned=1">`);
    await t.page.fill("#worker", "rig\u007f");
    await t.page.click("#saveSettings");
    await t.settle();
    assert.deepEqual(await errorLines(t), [
        "Enter your pool's address, or pick a pool from the list.",
        "A payout address cannot contain spaces.",
        "The rig name contains a character that isn't allowed.",
    ]);
    assert.deepEqual(await notes(t), ["error|settings|Fix the fields marked in red, then save again."]);
    assert.deepEqual(await saves(t), []);
    assert.deepEqual(await t.page.evaluate(() => [document.querySelectorAll("img").length, window.__pwned ?? null]), [0, null]);
    // The next attempt empties the lines of the mended fields; the notification is replaced.
    await t.page.fill("#poolUrl", "pool.example:3333");
    await t.page.fill("#worker", "");
    await t.page.fill("#wallet", "zlv1x7jsu8");
    await t.page.click("#saveSettings");
    await t.settle();
    assert.deepEqual(await errorLines(t), ["", "Use your ZLV payout address, which starts with zlv1p.", ""]);
    assert.equal((await notes(t)).length, 1);
    await t.close();
});

test("a good Save: the record as typed, selected_device unchanged, the ssl warning, the new poll period", async () => {
    const t = await openSettings(saved({ pool_url: DEFAULT_POOL, pool_preset: "pool-a-tcp", stats_interval_ms: 2000 }));
    await t.page.selectOption("#poolPreset", "custom");
    await t.page.fill("#poolUrl", "  stratum+ssl://pool.example:443 ");
    await t.page.fill("#wallet", ` ${WALLET.toUpperCase()} `);
    await t.page.fill("#worker", "  rig 1 ");
    await t.page.fill("#statsInterval", "5");
    await t.page.click("details.advanced summary");
    await t.page.selectOption("#targetMode", "direct");
    assert.equal(await t.page.textContent("#targetModeHint"), "Only for pools that already send per-tile targets. If shares are all rejected, switch back to Scaled.");
    await t.page.click("#saveSettings");
    await t.settle();
    // Leaving the refresh field saved the App options; Save sends the whole record.
    const [options, patch, ...rest] = await saves(t);
    assert.deepEqual([Object.keys(options), rest], [["settings"], []]);
    assert.deepEqual(patch, {
        settings: {
            pool_url: "stratum+ssl://pool.example:443", pool_preset: "custom", wallet: WALLET.toUpperCase(), worker: "rig 1", target_mode: "direct",
            hash_unit: "TH/s", stats_interval_ms: 5000, start_minimized: false, first_run_done: true,
        },
        selected_device: "GPU-5f1c2a9e-0001",
    });
    assert.deepEqual(await notes(t), ["success|app-options|Saved.", `warn|settings|Settings saved. ${SSL_WARNING}`]);
    assert.deepEqual(await errorLines(t), ["", "", ""]);
    assert.equal(await t.page.inputValue("#poolUrl"), "stratum+ssl://pool.example:443", "the form filled again");
    const n = await t.count("api_state");
    await t.page.clock.runFor(10_000);
    assert.equal(await t.count("api_state") - n, 2, "state polled every 5 s");
    // The refresh field: a fraction, too many seconds and an empty field.
    for (const [field, ms] of [["0.2", 500], ["120", 60000], ["", 500]]) {
        await t.page.fill("#statsInterval", field);
        await t.page.click("#saveSettings");
        await t.settle();
        assert.equal((await saves(t)).at(-1).settings.stats_interval_ms, ms, `field ${field}`);
    }
    await t.close();
});

test("a failing ui_save keeps the new values in memory and the old poll period", async () => {
    const t = await openSettings(saved({ pool_url: DEFAULT_POOL, pool_preset: "pool-a-tcp", wallet: WALLET, stats_interval_ms: 2000 }), { replies: { ui_save: { error: "disk full" } } });
    await t.page.fill("#statsInterval", "10");
    await t.page.fill("#worker", "rig-2");
    // The interval field's change event saves the App options first; both fail.
    await t.page.click("#saveSettings");
    await t.settle();
    assert.deepEqual(await notes(t), ["error|app-options|Could not save: disk full", "error|settings|Could not save settings: disk full"]);
    let n = await t.count("api_state");
    await t.page.clock.runFor(10_000);
    assert.equal(await t.count("api_state") - n, 5, "still every 2 s");
    // The dashboard's start sends what the failed save held.
    await t.fake(() => { window.__fake.state.phase = "idle"; });
    await t.page.clock.runFor(2000);
    await t.page.click("#tabDashboard");
    await t.page.click("#startBtn");
    await t.settle();
    const start = (await t.calls()).find((c) => c.name === "daemon_start");
    assert.deepEqual(start.args, { wallet: WALLET, worker: "rig-2", pool: DEFAULT_POOL, targetMode: "scaled" });
    // Once the file can be written, a save restarts the timers with the new period.
    await t.fake(() => window.__fake.setReply("ui_save", undefined));
    await t.page.click("#tabSettings");
    await t.page.click("#saveSettings");
    await t.settle();
    n = await t.count("api_state");
    await t.page.clock.runFor(20_000);
    assert.equal(await t.count("api_state") - n, 2, "every 10 s");
    await t.close();
});

test("after a failed start-up a save starts no timer", async () => {
    const t = await openSettings(saved({ pool_url: DEFAULT_POOL, pool_preset: "pool-a-tcp" }), { replies: { control_start: { error: "port busy" } } });
    await t.page.selectOption("#hashUnit", "GH/s");
    await t.page.click("#saveSettings");
    await t.settle();
    assert.deepEqual((await saves(t)).length, 2);
    const before = (await t.calls()).length;
    await t.page.clock.runFor(60_000);
    assert.deepEqual((await t.calls()).slice(before).map((c) => c.name), [], "no poll in 60 s");
    await t.close();
});

test("a unit change saves only the App options, whatever the other fields hold", async () => {
    const t = await openSettings(saved({ pool_url: DEFAULT_POOL, pool_preset: "pool-a-tcp", wallet: WALLET, stats_interval_ms: 2000 }));
    assert.equal(await t.page.textContent("#hashrate"), "6.80 TH/s");
    await t.page.fill("#wallet", "not an address");
    await t.page.selectOption("#poolPreset", "custom");
    await t.page.selectOption("#hashUnit", "GH/s");
    await t.settle();
    assert.deepEqual(await saves(t), [{
        settings: {
            pool_url: DEFAULT_POOL, pool_preset: "pool-a-tcp", wallet: WALLET, worker: "default", target_mode: "scaled",
            hash_unit: "GH/s", stats_interval_ms: 2000, start_minimized: false, first_run_done: true,
        },
    }]);
    assert.deepEqual(await errorLines(t), ["", "", ""]);
    assert.deepEqual(await notes(t), ["success|app-options|Saved."]);
    assert.equal(await t.page.textContent("#hashrate"), "6,800 GH/s");
    assert.equal(await t.page.textContent("#sparkHashrateNow"), "6,800 GH/s");
    await t.page.check("#startMinimized");
    await t.settle();
    assert.equal((await saves(t)).at(-1).settings.start_minimized, true);
    await t.close();
});
