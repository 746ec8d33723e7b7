import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { FIXTURES, T0, UI_JSON, notes, openPage, startRig } from "./rig.mjs";

let rig;
before(async () => { rig = await startRig(); });
after(async () => { await rig?.stop(); });

const [GPU0, GPU1] = FIXTURES.devices.devices.map((d) => d.stable_id);
const idle = () => { window.__fake.state.phase = "idle"; };
const text = (t, sel) => t.page.textContent(sel);
// The flows' notifications (the warnings have their own ids).
const warnings = (t) => t.page.$$eval(".notification[data-id^='warning-']:not(.closing)", (ns) => ns.map((n) => `${n.dataset.kind}|${n.querySelector(".notification-body").textContent}`));

test("the dashboard on the fixtures", async () => {
    const t = await openPage(rig, { ui: UI_JSON });
    const want = {
        "#hashrate": "6.80 TH/s", "#kpiHashrate": "6.80 TH/s", "#accepted": "17", "#acceptedDetail": "17",
        "#rejectRate": "11%", "#lostShares": "None lost before the pool", "#kpiTemp": "64 °C", "#kpiVramTemp": "78 °C",
        "#kpiPower": "681 W", "#kpiUtil": "65%", "#kpiDevices": "3 of 3 reporting", "#poolName": "Pool A Global",
        "#poolEndpoint": "stratum+tcp://pool.invalid:7048", "#height": "18234", "#pending": "1", "#stale": "1",
        "#feeRatio": "0.00%", "#feeDeficit": "Nothing", "#kpiFeeActive": "No", "#connection": "Connected to Pool A Global.",
        "#phaseBadge": "Mining",
    };
    for (const [sel, value] of Object.entries(want)) assert.equal(await text(t, sel), value, sel);
    assert.equal(await t.page.$eval("#kpiEfficiency", (e) => [e.childNodes[0].textContent, e.querySelector("small.stat-unit")?.textContent].join("|")), "0.0100 TH/s| per W");
    assert.deepEqual([await t.page.isVisible("#startBtn"), await t.page.isVisible("#stopBtn")], [false, true]);
    const rows = await t.page.$$eval("#deviceTableBody tr", (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
    assert.deepEqual(rows.map((r) => r.length), [13, 13, 13]);
    assert.deepEqual(rows.map((r) => [r[0], r[1], r[2], r[3], r[11], r[12]]), [
        ["NVIDIA GeForce RTX 5090GPU 0 · Bus 01:00.0", "4.20 TH/s", "64 °C", "78 °C", "Mining", "Stop"],
        ["NVIDIA GeForce RTX 5080GPU 1 · Bus 02:00.0", "2.60 TH/s", "N/A", "N/A", "Mining", "Stop"],
        ["NVIDIA GeForce RTX 3060GPU 2 · Bus 03:00.0", "0 TH/s", "41 °C", "20 °C", "Not supported", ""],
    ]);
    assert.equal(await t.page.getAttribute("#deviceTableBody tr:nth-child(3) td:nth-child(12)", "title"), "this GPU model is not supported yet");
    assert.equal(await t.page.getAttribute("#deviceTableBody tr:first-child td:first-child", "title"),
        "PCI bus address 00000000:01:00.0\nUUID GPU-5f1c2a9e-0001\nThe bus address matches nvidia-smi and HiveOS and stays with the slot the card is in.");
    await t.close();
});

test("at the default 1080 x 720 window the GPU table shows every column, the buttons included", async () => {
    const t = await openPage(rig, { ui: UI_JSON, viewport: { width: 1080, height: 720 } });
    // The widest texts a row can hold: an untested model's status, a four-digit speed.
    await t.fake(() => {
        window.__fake.catalog.devices[1].status = "experimental";
        window.__fake.state.miners[0].hashrate = 1234.5e12;
    });
    await t.page.clock.runFor(6000);
    const fit = await t.page.$eval(".table-box", (box) => {
        const right = box.getBoundingClientRect().right;
        const cells = [...box.querySelectorAll("thead th, #deviceTableBody td, #deviceTableBody button")];
        return { overflow: box.scrollWidth - box.clientWidth, outside: cells.filter((c) => c.getBoundingClientRect().right > right + 0.5).length };
    });
    assert.deepEqual(fit, { overflow: 0, outside: 0 });
    assert.equal(await t.page.locator("#deviceTableBody tr:nth-child(1) button").isVisible(), true);
    await t.close();
});

test("start with every GPU paused: un-paused in order and saved, then daemon_start and mining_start", async () => {
    const t = await openPage(rig, { ui: { ...UI_JSON, paused_gpus: [GPU1, GPU0] } });
    await t.fake(idle);
    await t.page.clock.runFor(2000);
    const before = (await t.calls()).length;
    await t.page.click("#startBtn");
    await t.settle();
    const calls = (await t.calls()).slice(before).filter((c) => !["api_state", "api_metrics", "gpu_telemetry", "api_devices", "api_logs", "api_events"].includes(c.name));
    assert.deepEqual(calls.map((c) => [c.name, c.args]), [
        ["set_gpu_paused", { stableId: GPU0, paused: false }],
        ["set_gpu_paused", { stableId: GPU1, paused: false }],
        ["ui_save", { patch: { paused_gpus: [] } }],
        ["daemon_start", { wallet: "zlv1wallet", worker: "default", pool: "stratum+tcp://pool.invalid:7048", targetMode: "scaled" }],
        ["mining_start", {}],
    ]);
    assert.deepEqual(await notes(t), ["success|Mining started."]);
    await t.close();
});

test("one GPU's button: stop it, then the last one stops mining; failures show their text", async () => {
    const t = await openPage(rig, { ui: UI_JSON });
    await t.page.click("#deviceTableBody tr:nth-child(2) button");
    await t.settle();
    assert.deepEqual(await notes(t), ["success|Stopped mining on NVIDIA GeForce RTX 5080."]);
    assert.equal(await text(t, "#deviceTableBody tr:nth-child(2) td:nth-child(12)"), "Stopped");
    assert.equal(await text(t, "#deviceTableBody tr:nth-child(2) button"), "Start");
    await t.page.click("#deviceTableBody tr:nth-child(1) button");
    await t.settle();
    const names = await t.names();
    assert.ok(names.includes("daemon_stop"));
    assert.ok((await notes(t)).includes("success|Mining stopped."));
    assert.deepEqual(await t.fake(() => window.__fake.ui.paused_gpus), [GPU1, GPU0]);
    await t.fake(() => window.__fake.setReply("set_gpu_paused", { error: `<img src=x onerror="window.__pwned=1">` }));
    await t.page.click("#deviceTableBody tr:nth-child(1) button");
    await t.settle();
    assert.ok((await notes(t)).includes(`error|Couldn't change NVIDIA GeForce RTX 5090: <img src=x onerror="window.__pwned=1">`));
    assert.deepEqual(await t.page.evaluate(() => [document.querySelectorAll("img").length, window.__pwned ?? null]), [0, null]);
    await t.close();
});

test("a GPU's button keeps a click whose press outlasts the table's redraws", async () => {
    // Wide enough for the whole table, so that the press lands on the button itself.
    const t = await openPage(rig, { ui: UI_JSON, viewport: { width: 1600, height: 1000 } });
    const box = await t.page.locator("#deviceTableBody tr:nth-child(2) button").boundingBox();
    await t.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await t.page.mouse.down();
    // The polls come and go while the button is held down.
    await t.page.clock.runFor(5000);
    await t.settle();
    await t.page.mouse.up();
    await t.settle();
    assert.deepEqual((await t.calls()).filter((c) => c.name === "set_gpu_paused").map((c) => c.args), [{ stableId: GPU1, paused: true }]);
    assert.deepEqual(await notes(t), ["success|Stopped mining on NVIDIA GeForce RTX 5080."]);
    // Released, the table follows the polls again.
    assert.equal(await text(t, "#deviceTableBody tr:nth-child(2) button"), "Start");
    await t.close();
});

test("an external start, and a failing start", async () => {
    const t = await openPage(rig, { ui: UI_JSON, external: true });
    await t.fake(idle);
    await t.page.clock.runFor(2000);
    await t.page.click("#startBtn");
    await t.settle();
    assert.ok(!(await t.names()).includes("mining_start"));
    assert.deepEqual(await notes(t), ["success|Mining is running in the other Zolva Miner window with its existing settings."]);
    await t.close();
    const f = await openPage(rig, { ui: UI_JSON, replies: { daemon_start: { error: "configuration: pool: bad url" } } });
    await f.fake(idle);
    await f.page.clock.runFor(2000);
    await f.page.click("#startBtn");
    await f.settle();
    assert.deepEqual(await notes(f), ["error|Couldn't start mining: configuration: pool: bad url"]);
    await f.close();
});

test("mining while the pool is not connected: Connecting, then the warning turns after 15 s and comes back when closed", async () => {
    const t = await openPage(rig, { ui: UI_JSON, initScript: "window.__fakeConnected = false;" });
    await t.fake(() => { window.__fake.state.pool.connected = false; });
    await t.page.clock.runFor(2000);
    assert.equal(await text(t, "#phaseBadge"), "Connecting");
    assert.equal(await t.page.getAttribute("#phaseBadge", "data-phase"), "starting");
    assert.equal(await text(t, "#connection"), "Connecting to Pool A Global…");
    const warning = () => t.page.$$eval(".notification[data-id='warning-pool-disconnected']:not(.closing)", (ns) => ns.map((n) => `${n.dataset.kind}|${n.querySelector("b")?.textContent}`));
    assert.deepEqual(await warning(), ["info|Connecting to the pool"]);
    await t.page.click(".notification[data-id='warning-pool-disconnected'] .notification-close");
    await t.page.clock.runFor(4000);
    assert.deepEqual(await warning(), [], "closed stays closed while its title holds");
    await t.page.clock.runFor(12_000);
    assert.deepEqual(await warning(), ["warn|Can't reach the pool"]);
    await t.fake(() => { window.__fake.state.pool.connected = true; });
    await t.page.clock.runFor(2500);
    assert.deepEqual(await warning(), []);
    await t.close();
});

test("hostile GPU names, warnings and endpoints show literally; the warnings keep updating", async () => {
    const evil = `<img src=x onerror="window.__pwned=1">"q" \\ 'x'`;
    const t = await openPage(rig, { ui: UI_JSON });
    await t.fake((e) => {
        window.__fake.catalog.devices[0].display_label = e;
        window.__fake.state.pool.endpoint = `stratum+tcp://${e}:7048`;
        window.__fake.state.warnings = [`daemon says ${e}`];
    }, evil);
    await t.page.clock.runFor(5000);
    assert.equal(await t.page.$eval("#deviceTableBody td.device-name", (td) => td.firstChild.textContent), evil);
    assert.equal(await text(t, "#poolEndpoint"), `stratum+tcp://${evil}:7048`);
    assert.deepEqual(await warnings(t), [`info|Miner noticedaemon says ${evil}`]);
    await t.fake((e) => { window.__fake.state.warnings = [`daemon says ${e}`, "second notice"]; }, evil);
    await t.page.clock.runFor(2000);
    assert.deepEqual(await warnings(t), [`info|Miner noticedaemon says ${evil}`, "info|Miner noticesecond notice"]);
    // A warning that stays as it is keeps its nodes across the polls: nothing is announced again.
    await t.page.evaluate(() => { window.__kept = document.querySelector(".notification[data-id^='warning-'] .notification-body").firstChild; });
    await t.page.clock.runFor(3000);
    assert.equal(await t.page.evaluate(() => document.querySelector(".notification[data-id^='warning-'] .notification-body").firstChild === window.__kept), true);
    assert.deepEqual(await t.page.evaluate(() => [document.querySelectorAll("img").length, window.__pwned ?? null]), [0, null]);
    await t.close();
});

test("a selection in the GPU table survives the polls", async () => {
    const t = await openPage(rig, { ui: UI_JSON });
    await t.page.evaluate(() => {
        const cells = document.querySelectorAll("#deviceTableBody td.device-name");
        getSelection().setBaseAndExtent(cells[0].firstChild, 7, cells[1].firstChild, 14);
    });
    const selected = await t.page.evaluate(() => getSelection().toString());
    await t.fake(() => { window.__fake.catalog.devices[0].display_label = "Renamed"; });
    await t.page.clock.runFor(6000);
    assert.equal(await t.page.evaluate(() => getSelection().toString()), selected);
    assert.notEqual(await t.page.$eval("#deviceTableBody td.device-name", (td) => td.firstChild.textContent), "Renamed");
    await t.page.evaluate(() => getSelection().removeAllRanges());
    await t.page.clock.runFor(6000);
    assert.equal(await t.page.$eval("#deviceTableBody td.device-name", (td) => td.firstChild.textContent), "Renamed");
    await t.close();
});

test("history charts: the range list, its save, and the hover read-out", async () => {
    const seeded = `if (!sessionStorage.getItem("seeded")) {
        sessionStorage.setItem("seeded", "1");
        const end = ${T0 + 1000}, keys = ["hashrate", "temp", "vram", "power", "efficiency"], values = {}, times = {};
        for (const k of keys) { values[k] = []; times[k] = []; }
        for (let s = end - 3600000; s <= end - 6000; s += 3000) for (const k of keys) { values[k].push(k === "temp" ? 60 + (s / 3000) % 10 : 100); times[k].push(s); }
        localStorage.setItem("zolvaMiner.history.v1", JSON.stringify({ history: values, times }));
    }`;
    const t = await openPage(rig, { ui: { ...UI_JSON, chart_range: "bogus" }, initScript: seeded });
    assert.equal(await t.page.$eval("#chartRange", (s) => s.selectedOptions[0].textContent), "Last 5 minutes");
    assert.match(await t.page.getAttribute("#sparkTemp path", "d"), /^M3\.\d\d,\d+\.\d\d( L\d+\.\d\d,\d+\.\d\d)+$/);
    await t.page.locator("#sparkTemp").scrollIntoViewIfNeeded();
    const box = await t.page.locator("#sparkTemp").boundingBox();
    await t.page.mouse.move(box.x + box.width - 1, box.y + box.height / 2);
    const readout = () => t.page.$eval("#sparkTemp ~ .spark-readout", (r) => ({ hidden: r.hidden, text: r.textContent, left: r.offsetLeft, width: r.offsetWidth, box: r.parentElement.clientWidth }));
    let r = await readout();
    assert.equal(r.hidden, false);
    assert.match(r.text, /^\d+ °C · (now|\d+s ago)$/);
    assert.ok(r.left >= 4 && r.left + r.width <= r.box - 4, JSON.stringify(r));
    await t.page.clock.runFor(2000);
    r = await readout();
    assert.equal(r.hidden, false, "the hover follows a redraw");
    await t.page.selectOption("#chartRange", "1h");
    await t.settle();
    assert.ok((await t.calls()).some((c) => c.name === "ui_save" && c.args.patch.chart_range === "1h"));
    await t.page.mouse.move(box.x + 1, box.y + box.height / 2);
    r = await readout();
    assert.match(r.text, /^avg \d+ °C · \d+m \d\ds ago$/);
    assert.ok(r.left >= 4, JSON.stringify(r));
    await t.page.mouse.move(box.x + box.width / 2, box.y + box.height + 80);
    assert.equal((await readout()).hidden, true);
    await t.close();
});
