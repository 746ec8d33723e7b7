import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { FIXTURES, T0, openPage, startRig } from "./rig.mjs";

let rig;
before(async () => { rig = await startRig(); });
after(async () => { await rig?.stop(); });

const PAUSED = ["nvidia:00000000:02:00.0:GPU-5f1c2a9e-0002", "nvidia:00000000:01:00.0:GPU-5f1c2a9e-0001"];
const UI_JSON = { version: 1, selected_device: null, window: null, paused_gpus: PAUSED, settings: { first_run_done: true, wallet: "w", stats_interval_ms: 2000 } };

test("start-up: order and arguments, then the first round of polls", async () => {
    const t = await openPage(rig, { ui: UI_JSON });
    const calls = await t.calls();
    const names = calls.map((c) => c.name);
    assert.deepEqual(names.slice(0, 7), ["update_check", "ui_load", "set_gpu_paused", "set_gpu_paused", "control_url", "dev_fee_wallet", "control_start"]);
    assert.deepEqual(calls.slice(2, 4).map((c) => c.args), PAUSED.map((stableId) => ({ stableId, paused: true })));
    assert.equal(names[7], "api_devices");
    assert.deepEqual(names.slice(8, 13).sort(), ["api_events", "api_logs", "api_metrics", "api_state", "gpu_telemetry"]);
    assert.deepEqual(calls.find((c) => c.name === "api_logs").args, { tail: 500 });
    assert.deepEqual(calls.find((c) => c.name === "api_events").args, { since: 0 });
    assert.deepEqual(names.slice(13), ["update_launch_state", "support_info"]);
    assert.equal(await t.page.textContent("#daemonInfo"), `ZLV GPU miner · revision ${FIXTURES.state.revision}`);
    assert.equal(await t.page.getAttribute("#daemonInfo", "title"), "http://127.0.0.1:9110");
    assert.equal(await t.page.getAttribute("#phaseBadge", "data-phase"), "mining");
    assert.equal(await t.page.isDisabled("#startBtn"), true);
    assert.equal(await t.page.isDisabled("#stopBtn"), false);
    assert.equal(await t.page.isVisible("#windowControls"), true);
    await t.close();
});

test("panel windows", async () => {
    const cases = [
        { query: "?panel=gpus", locale: "en-US", title: "Your GPUs - Zolva Miner", popout: true },
        { query: "?panel=gpus", locale: "zh-CN", title: "您的显卡 - Zolva Miner", popout: true },
        { query: "?panel=nope", locale: "en-US", title: "Zolva Miner", popout: false },
    ];
    for (const c of cases) {
        const t = await openPage(rig, { query: c.query, locale: c.locale, ui: UI_JSON });
        await t.page.clock.runFor(61_000);
        await t.page.evaluate(() => dispatchEvent(new Event("pagehide")));
        const names = await t.names();
        for (const n of ["control_start", "set_gpu_paused", "update_check", "update_launch_state", "support_info"]) assert.ok(!names.includes(n), `${c.query}: ${n}`);
        assert.ok(names.includes("api_state"), c.query);
        assert.equal(await t.page.title(), c.title, c.query);
        assert.equal(await t.page.evaluate(() => localStorage.getItem("zolvaMiner.history.v1")), null, `${c.query}: no history save`);
        assert.equal(await t.page.evaluate(() => document.body.classList.contains("popout")), c.popout);
        if (c.popout) {
            const shown = await t.page.$$eval("main .panel", (ps) => ps.filter((p) => !p.hidden && p.offsetParent !== null).map((p) => p.dataset.panel));
            assert.deepEqual(shown, ["gpus"]);
            assert.equal(await t.page.isVisible(".tabs"), false);
            assert.equal(await t.page.isVisible("#winMaximize"), false);
            assert.equal(await t.page.isVisible("#winClose"), true);
        }
        await t.close();
    }
});

test("an empty panel parameter is the main window without the update check", async () => {
    const t = await openPage(rig, { query: "?panel=", ui: UI_JSON });
    const names = await t.names();
    assert.ok(names.includes("control_start"));
    assert.ok(!names.includes("update_check"));
    await t.close();
});

test("without the bridge every command fails and the window controls stay hidden", async () => {
    const t = await openPage(rig, { noBridge: true });
    assert.equal(await t.page.textContent("#connection"),
        "Zolva Miner couldn't start its mining service (the Zolva Miner window bridge is not available). Restart the app.");
    assert.equal(await t.page.isVisible("#windowControls"), false);
    await t.close();
});

test("a failed start-up runs no poll and no timer", async () => {
    const cases = [
        { name: "control_url", replies: { control_url: { error: "no url" } }, line: "Zolva Miner couldn't start its mining service (no url). Restart the app.", note: false },
        { name: "ui_load", replies: { ui_load: { error: "bad file" } }, line: "Zolva Miner couldn't start its mining service (bad file). Restart the app.", note: false },
        { name: "control_start", replies: { control_start: { error: "port busy" } }, line: "Could not start the miner's status service: port busy", note: true },
    ];
    for (const c of cases) {
        const t = await openPage(rig, { replies: c.replies, ui: UI_JSON });
        assert.equal(await t.page.textContent("#connection"), c.line, c.name);
        assert.equal(await t.page.getAttribute("#connection", "class"), "connection subtle error");
        const notes = await t.page.$$eval(".notification[data-kind=error] .notification-body", (ns) => ns.map((n) => n.textContent));
        assert.deepEqual(notes, c.note ? [c.line] : [], c.name);
        const before = (await t.calls()).length;
        await t.page.clock.runFor(60_000);
        assert.equal((await t.calls()).length, before, `${c.name}: no call in 60 s`);
        await t.close();
    }
});

test("hostile native errors show literally and make no element", async () => {
    const hostile = `<img src=x onerror="window.__pwned=1">"quoted" 'single' back\\slash`;
    const t = await openPage(rig, { replies: { control_start: { error: hostile } }, ui: UI_JSON });
    assert.equal(await t.page.textContent("#connection"), `Could not start the miner's status service: ${hostile}`);
    assert.equal(await t.page.$$eval("img", (i) => i.length), 0);
    assert.equal(await t.page.evaluate(() => window.__pwned), undefined);
    await t.close();
});

test("a held api_state gets no second call; the first tick after the reply sends", async () => {
    const t = await openPage(rig, { ui: UI_JSON });
    await t.fake(() => window.__fake.hold("api_state"));
    await t.page.clock.runFor(2000);
    assert.equal(await t.count("api_state"), 2);
    await t.page.clock.runFor(10_000);
    assert.equal(await t.count("api_state"), 2);
    await t.fake(() => window.__fake.release("api_state"));
    await t.settle();
    await t.page.clock.runFor(2000);
    assert.equal(await t.count("api_state"), 3);
    await t.close();
});

test("a failing state poll shows its message and disables both buttons; the next reply mends it", async () => {
    const t = await openPage(rig, { ui: UI_JSON });
    await t.fake(() => window.__fake.setReply("api_state", { error: "connection refused" }));
    await t.page.clock.runFor(2000);
    assert.match(await t.page.textContent("#connection"), /^The miner's status service isn't answering/);
    assert.equal(await t.page.getAttribute("#connection", "title"), "connection refused");
    assert.equal(await t.page.textContent("#daemonInfo"), "Starting up…");
    assert.deepEqual([await t.page.isDisabled("#startBtn"), await t.page.isDisabled("#stopBtn")], [true, true]);
    await t.fake(() => window.__fake.setReply("api_state", undefined));
    await t.page.clock.runFor(2000);
    assert.equal(await t.page.getAttribute("#connection", "class"), "connection subtle");
    assert.equal(await t.page.isDisabled("#stopBtn"), false);
    await t.close();
});

test("timer periods", async () => {
    const cases = [
        { stats: 2000, state: 5 },
        { stats: 0, state: 20 },
        { stats: 200, state: 20 },
        { stats: undefined, state: 6 },
    ];
    for (const c of cases) {
        const t = await openPage(rig, { ui: { settings: { first_run_done: true, stats_interval_ms: c.stats } } });
        const before = {};
        for (const n of ["api_state", "api_metrics", "gpu_telemetry", "api_devices", "api_logs", "api_events"]) before[n] = await t.count(n);
        await t.page.clock.runFor(10_000);
        const got = {};
        for (const n of Object.keys(before)) got[n] = (await t.count(n)) - before[n];
        assert.deepEqual(got, { api_state: c.state, api_metrics: 5, gpu_telemetry: 3, api_devices: 2, api_logs: 4, api_events: 2 }, `stats ${c.stats}`);
        await t.close();
    }
});

test("the event poll runs at 500 ms in the mining view and 4 s elsewhere", async () => {
    const t = await openPage(rig, { ui: UI_JSON });
    let n = await t.count("api_events");
    await t.page.click("#tabLive");
    await t.settle();
    assert.equal(await t.count("api_events"), n + 1, "polled at once on entering");
    n += 1;
    await t.page.clock.runFor(5000);
    assert.equal(await t.count("api_events"), n + 10);
    await t.page.click("#tabDashboard");
    n = await t.count("api_events");
    await t.page.clock.runFor(8000);
    assert.equal(await t.count("api_events"), n + 2);
    const sinces = (await t.calls()).filter((c) => c.name === "api_events").map((c) => c.args.since);
    const last = FIXTURES.events.next;
    assert.equal(sinces.at(-1), last);
    await t.close();
});

test("the log poll asks for the tail chosen in the log view's list, else 500", async () => {
    const t = await openPage(rig, { ui: UI_JSON });
    const lastTail = async () => (await t.calls()).filter((c) => c.name === "api_logs").at(-1).args.tail;
    assert.equal(await lastTail(), 500);
    await t.page.evaluate(() => {
        document.getElementById("logTail").value = "1000";
    });
    await t.page.clock.runFor(2500);
    assert.equal(await lastTail(), 1000);
    await t.close();
});

test("the feed restarts when the service's feed starts over", async () => {
    const t = await openPage(rig, { ui: UI_JSON });
    await t.fake(() => window.__fake.restartFeed([{ seq: 1, kind: "job", t: 1, height: 1 }, { seq: 2, kind: "job", t: 2, height: 2 }]));
    for (let i = 0; i < 3; i++) await t.page.clock.runFor(4000);
    // The reply to "since 6" says next 2 and carries nothing: the page starts over from 0.
    const sinces = (await t.calls()).filter((c) => c.name === "api_events").map((c) => c.args.since);
    assert.deepEqual(sinces.slice(-3), [FIXTURES.events.next, 0, 2]);
    await t.close();
});

test("return view after a language reload", async () => {
    const cases = [["logs", "view-logs"], ["nowhere", "view-dashboard"]];
    for (const [stored, shown] of cases) {
        const t = await openPage(rig, { ui: UI_JSON, initScript: `if (!sessionStorage.getItem("seeded")) { sessionStorage.setItem("seeded", "1"); sessionStorage.setItem("zolva-miner.return-view", ${JSON.stringify(stored)}); }` });
        assert.equal(await t.page.$eval("main .view:not([hidden])", (v) => v.id), shown);
        assert.equal(await t.page.evaluate(() => sessionStorage.getItem("zolva-miner.return-view")), null);
        await t.close();
    }
});

test("pop-out sizes are clamped", async () => {
    const clamp = (v, lo, hi) => Math.round(Math.min(hi, Math.max(lo, v)));
    const cases = [
        { viewport: { width: 1800, height: 1200 }, panel: "gpus", check: (a) => a.width === 1400 },
        { viewport: { width: 1080, height: 720 }, panel: "details", check: () => true },
        { viewport: { width: 420, height: 700 }, panel: "history", check: (a) => a.width === 480 },
    ];
    for (const c of cases) {
        const t = await openPage(rig, { ui: UI_JSON, viewport: c.viewport });
        const box = await t.page.$eval(`[data-panel=${c.panel}]`, (p) => { const r = p.getBoundingClientRect(); return { width: r.width, height: r.height }; });
        await t.page.click(`[data-panel=${c.panel}] .popout-btn`);
        await t.settle();
        const call = (await t.calls()).find((x) => x.name === "open_panel");
        assert.equal(call.args.panel, c.panel);
        assert.ok(c.check(call.args), JSON.stringify(call.args));
        assert.deepEqual([call.args.width, call.args.height], [clamp(box.width + 48, 480, 1400), clamp(box.height + 120, 320, 1000)], c.panel);
        await t.close();
    }
    const t = await openPage(rig, { ui: UI_JSON, replies: { open_panel: { error: "<b>no</b>" } } });
    await t.page.click("[data-panel=history] .popout-btn");
    await t.settle();
    assert.equal(await t.page.textContent(".notification[data-kind=error] .notification-body"), "Could not open History in its own window: <b>no</b>");
    await t.close();
});

test("the title bar through the shell's script: drag, double click, and the buttons that do not drag", async () => {
    const t = await openPage(rig, { ui: UI_JSON });
    const calls = () => t.fake(() => window.__fake.windowCalls.filter((c) => c !== "is_maximized" && c !== "listen"));
    const press = async (selector, dx) => {
        const box = await t.page.locator(selector).boundingBox();
        await t.page.mouse.move(box.x + 5, box.y + box.height / 2);
        await t.page.mouse.down();
        await t.page.mouse.move(box.x + 5 + dx, box.y + box.height / 2 + dx);
        await t.page.mouse.up();
        await t.settle();
    };
    for (const selector of ["#langButton", ".lang-switch", "#winMinimize", "#windowControls"]) {
        await press(selector, 30);
        assert.deepEqual(await calls(), [], selector);
    }
    await t.page.click("#winMinimize");
    await t.settle();
    assert.deepEqual(await calls(), ["minimize"]);
    await t.fake(() => { window.__fake.windowCalls.length = 0; });
    for (const selector of ["#daemonInfo", "#phaseBadge", "h1", ".mark"]) {
        await press(selector, 30);
        assert.deepEqual(await calls(), ["start_dragging"], selector);
        await t.fake(() => { window.__fake.windowCalls.length = 0; });
    }
    await t.page.dblclick("#daemonInfo");
    await t.settle();
    assert.deepEqual(await calls(), ["internal_toggle_maximize"]);
    await t.page.clock.runFor(10);
    await t.settle();
    assert.equal(await t.page.getAttribute("#windowControls", "data-maximized"), "1");
    assert.equal(await t.page.getAttribute("#winMaximize", "title"), "Restore");
    await t.close();
});

test("notifications", async () => {
    const t = await openPage(rig, { ui: UI_JSON });
    const texts = () => t.page.$$eval(".notification:not(.closing) .notification-body", (ns) => ns.map((n) => n.textContent));
    await t.page.evaluate(async () => {
        const { createNotifier } = await import("/src/notify.js");
        window.__notify = createNotifier(document, (s) => s);
        window.__closed = [];
        for (let i = 1; i <= 4; i++) window.__notify(`n${i}`, { sticky: true });
    });
    await t.page.evaluate(() => window.__notify("n5", { sticky: true }));
    assert.deepEqual(await texts(), ["n2", "n3", "n4", "n5"], "a fifth closes the oldest");
    await t.page.evaluate(() => window.__notify("daemon", { id: `daemon:"quoted" \\ 'x']`, kind: "warn" }));
    await t.page.evaluate(() => window.__notify("daemon again", { id: `daemon:"quoted" \\ 'x']`, kind: "warn", title: "T" }));
    assert.deepEqual(await texts(), ["n3", "n4", "n5", "Tdaemon again"], "the id keeps one notification in its place");
    await t.page.clock.runFor(9500);
    assert.deepEqual(await texts(), ["n3", "n4", "n5"], "warn closes after 9 s; sticky ones stay");
    await t.page.evaluate(() => window.__notify("closing by button", { onClose: () => window.__closed.push("button") }));
    await t.page.evaluate(() => window.__notify("closing by time", { kind: "success", onClose: () => window.__closed.push("time") }));
    await t.page.clock.runFor(5500);
    await t.page.click(".notification:not(.closing) .notification-close >> nth=-1");
    assert.deepEqual(await t.page.evaluate(() => window.__closed), ["button"]);
    await t.page.clock.runFor(200);
    assert.deepEqual(await texts(), ["n4", "n5"]);
    assert.equal(await t.page.$$eval(".notification", (n) => n.length), 2);
    await t.close();
});

test("a selection in a list rewritten in place survives the rewrite", async () => {
    const t = await openPage(rig, { ui: UI_JSON });
    await t.page.evaluate(() => {
        const rows = document.createElement("div");
        rows.id = "rewritten";
        document.body.append(rows);
        rows.replaceChildren(...["NVIDIA GeForce RTX 5090", "NVIDIA GeForce RTX 5080 0"].map((name) => {
            const line = document.createElement("div");
            line.textContent = name;
            return line;
        }));
        const [first, second] = [...rows.querySelectorAll("div")].map((line) => line.firstChild);
        getSelection().setBaseAndExtent(first, 7, second, 14);
        let n = 0;
        setInterval(() => {
            n += 1;
            const cells = rows.querySelectorAll("div");
            cells[0].textContent = "NVIDIA GeForce RTX 5090";
            cells[1].textContent = `NVIDIA GeForce RTX 5080 ${n}`;
        }, 1000);
    });
    await t.settle();
    assert.equal(await t.page.evaluate(() => getSelection().toString()), "GeForce RTX 5090\nNVIDIA GeForce");
    await t.page.clock.runFor(3000);
    assert.equal(await t.page.evaluate(() => getSelection().toString()), "GeForce RTX 5090\nNVIDIA GeForce");
    const inside = await t.page.evaluate(async () => (await import("/src/selection.js")).hasSelectionIn(document.getElementById("rewritten")));
    assert.equal(inside, true);
    await t.close();
});

// A day of five series, written before the page loads, as an earlier session of the page left it.
const SEED_DAY = `if (!sessionStorage.getItem("seeded")) {
    sessionStorage.setItem("seeded", "1");
    const end = Date.now(), keys = ["hashrate", "temp", "vram", "power", "efficiency"], values = {}, times = {};
    for (const k of keys) { values[k] = []; times[k] = []; }
    for (let s = end - 86400000 + 3000; s <= end; s += 3000) {
        const v = { hashrate: 6.8e12 + s % 7, temp: 64.5, vram: 78.25, power: 663.3, efficiency: 10253.6 + s % 3 };
        for (const k of keys) { values[k].push(v[k]); times[k].push(s); }
    }
    localStorage.setItem("zolvaMiner.history.v1", JSON.stringify({ history: values, times }));
}`;

test("the history store: a full day survives a reload; a quota error keeps the newest part", async () => {
    const t = await openPage(rig, { ui: UI_JSON, initScript: SEED_DAY });
    const now = await t.page.evaluate(() => Date.now());
    const loaded = await t.page.evaluate(() => JSON.parse(localStorage.getItem("zolvaMiner.history.v1")).times.hashrate.length);
    assert.equal(loaded, 28800);
    await t.page.reload();
    await t.page.waitForFunction(() => document.documentElement.classList.contains("ready"));
    await t.page.evaluate(() => dispatchEvent(new Event("pagehide")));
    const kept = await t.page.evaluate(() => {
        const d = JSON.parse(localStorage.getItem("zolvaMiner.history.v1"));
        return { n: d.times.hashrate.length, last: d.times.hashrate.at(-1) };
    });
    assert.ok(kept.n >= 28800 * 0.5, `kept ${kept.n}`);
    assert.ok(kept.last >= now);
    await t.page.evaluate(async (end) => {
        const h = await import("/src/history.js");
        const day = h.newHistory();
        for (let s = end - h.DAY_MS + 3000; s <= end; s += 3000) h.sampleHistory(day, { hashrate: 1, temp: 2, vram: 3, power: 4, efficiency: 5 }, s);
        const limit = JSON.stringify({ history: day.values, times: day.times }).length * 0.7;
        const store = { setItem(k, v) { if (v.length > limit) throw new DOMException("full", "QuotaExceededError"); localStorage.setItem(k, v); } };
        window.__saved = h.saveHistory(store, day);
    }, now);
    assert.equal(await t.page.evaluate(() => window.__saved), true);
    const cut = await t.page.evaluate(() => JSON.parse(localStorage.getItem("zolvaMiner.history.v1")).times.temp);
    assert.equal(cut.length, 16200);
    assert.equal(cut.at(-1), now);
    await t.close();
});

test("the fake shell holds the page to the IPC contract with the dispatcher's texts", async () => {
    const t = await openPage(rig, { ui: UI_JSON, expectContractErrors: true });
    const outcome = (name, args) => t.page.evaluate(([n, a]) => window.__ZLV__.invoke(n, a).then((v) => ({ ok: v }), (e) => ({ err: e })), [name, args]);
    const cases = [
        ["API_STATE", {}, { err: "Command API_STATE not found" }],
        ["api_state ", {}, { err: "Command api_state  not found" }],
        ["api_logs", {}, { err: "command api_logs missing required key tail" }],
        ["api_logs", { tail: null }, { err: "command api_logs missing required key tail" }],
        ["api_logs", { tail: -1 }, { err: "command api_logs key tail must be an unsigned integer" }],
        ["api_events", { since: 1.5 }, { err: "command api_events key since must be an unsigned integer" }],
        ["set_gpu_paused", { stableId: "x", paused: "yes" }, { err: "command set_gpu_paused key paused must be a boolean" }],
        ["daemon_start", { wallet: "w", worker: "r", pool: "p", targetMode: null }, { ok: { running: true } }],
        ["gpu_tune_start", { uuid: "u", minerKey: "k", restoreOffsetMhz: -100 }, { ok: null }],
        ["gpu_tune_start", { uuid: "u", minerKey: "k", restoreCapMhz: -1 }, { err: "command gpu_tune_start key restoreCapMhz must be an unsigned 32-bit integer" }],
        ["ui_save", { patch: { chart_range: "1h" } }, { ok: { ...UI_JSON, chart_range: "1h" } }],
    ];
    for (const [name, args, want] of cases) assert.deepEqual(await outcome(name, args), want, name);
    await t.close();
});

test("the update check runs at load and every 6 hours", async () => {
    const t = await openPage(rig, { ui: UI_JSON });
    assert.equal(await t.count("update_check"), 1);
    await t.page.clock.fastForward(21_600_000 - 1000);
    assert.equal(await t.count("update_check"), 1);
    await t.page.clock.fastForward(1000);
    assert.equal(await t.count("update_check"), 2);
    await t.close();
});

test("the title bar stays usable above the first-run wizard's overlay", async () => {
    const idle = "window.__fake.state.phase = 'idle'; window.__fake.state.pool.connected = false;";
    const t = await openPage(rig, { ui: { version: 1, settings: { first_run_done: false } }, initScript: idle });
    assert.equal(await t.page.isVisible("#firstRun"), true);
    const hit = await t.page.evaluate(() => ["#winClose", "#daemonInfo", "#phaseBadge"].map((sel) => {
        const r = document.querySelector(sel).getBoundingClientRect();
        return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)?.closest(sel) !== null;
    }));
    assert.deepEqual(hit, [true, true, true]);
    await t.close();
});

test("the drag-region marker stands on exactly the title bar's passive elements", async () => {
    const t = await openPage(rig, { ui: UI_JSON });
    const marked = await t.page.$$eval("[data-drag-region]", (els) => els.map((e) => e.id || `${e.tagName.toLowerCase()}.${e.className}`));
    assert.deepEqual(marked, ["header.topbar", "div.brand", "div.mark", "div.brand-text", "h1.", "daemonInfo", "div.topbar-right", "badges", "phaseBadge"]);
    await t.close();
});

test("the rig fails a run on an inline script (CSP) and on a page error", async () => {
    const cases = [
        ["csp", () => { const s = document.createElement("script"); s.textContent = "window.__ran = 1"; document.body.append(s); }, /csp/],
        ["pageerror", () => { document.body.addEventListener("click", () => { throw new Error("boom"); }); document.body.click(); }, /pageerror: boom/],
    ];
    for (const [name, breakIt, want] of cases) {
        const t = await openPage(rig, { ui: UI_JSON });
        await t.page.evaluate(breakIt);
        await t.page.clock.runFor(10);
        await t.page.waitForTimeout(100);
        assert.equal(await t.page.evaluate(() => window.__ran), undefined, name);
        await assert.rejects(t.close(), (e) => want.test(String(e.message) + JSON.stringify(e.actual)), name);
    }
    const t = await openPage(rig, { ui: UI_JSON });
    await t.page.evaluate(() => { setTimeout(() => { throw new Error("timer boom"); }, 5); });
    await assert.rejects(t.page.clock.runFor(10), /timer boom/);
    await t.close();
});
