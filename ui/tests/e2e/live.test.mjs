import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { FIXTURES, T0, UI_JSON, openPage, startRig } from "./rig.mjs";

let rig;
before(async () => { rig = await startRig(); });
after(async () => { await rig?.stop(); });

// The page's clock stands at T0 + 1000 once it has loaded.
const NOW = T0 + 1000;
const JOB = { seq: 20, kind: "job", t: NOW - 60_000, height: 18235, job_id: "7f3b", target_bits: 30, block_bits: 52 };
const FIND = { seq: 21, kind: "candidate", t: NOW - 30_000, ok: true, device: 0, row: 128, col: 64, hash_bits: 33, target_bits: 30 };
const SENT = { seq: 22, kind: "submitted", t: NOW - 29_000, id: 7, device: 0, row: 128, col: 64 };
const ANSWER = { seq: 23, kind: "result", t: NOW - 28_000, id: 7, outcome: "accepted", latency_ms: 900 };
const RARE = [61, 155, 255];
const WARN = [251, 191, 36];

const push = (t, events) => t.fake((ev) => window.__fake.events.push(...ev), events);
const enterLive = async (t) => {
    await t.page.click("#tabLive");
    await t.settle();
};
// The pixel at (x, y) in screen units of the canvas's box.
const pixel = (t, sel, x, y) => t.page.evaluate(({ sel, x, y }) => {
    const c = document.querySelector(sel);
    const r = c.getBoundingClientRect();
    return [...c.getContext("2d").getImageData(Math.floor((x * c.width) / r.width), Math.floor((y * c.height) / r.height), 1, 1).data];
}, { sel, x, y });
const near = (got, want, tol = 3) => want.every((v, i) => Math.abs(got[i] - v) <= tol);
// Counts the frames asked for from now on in window.__frames (from 0; wrapping the page's own
// requestAnimationFrame once however often it is called).
const countFrames = (t) => t.page.evaluate(() => {
    window.__frames = 0;
    const raf = window.__raf ?? (window.__raf = window.requestAnimationFrame.bind(window));
    window.requestAnimationFrame = (cb) => {
        window.__frames += 1;
        return raf(cb);
    };
});
// The element's box in the window, scrolled into view first (the pointer only reaches what is shown).
const box = (t, sel) => t.page.evaluate((s) => {
    document.querySelector(s).scrollIntoView({ block: "center" });
    const r = document.querySelector(s).getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height, bottom: r.bottom };
}, sel);

test("the mining view's texts on the fixtures and a find", async () => {
    const t = await openPage(rig, { ui: UI_JSON });
    await push(t, [JOB, FIND, SENT, ANSWER]);
    await enterLive(t);
    const stages = await t.page.$$eval("#livePipeline [data-stage]", (els) => els.map((e) => [e.dataset.stage, e.querySelector(".live-stage-count").textContent, e.querySelector(".live-stage-detail").textContent]));
    assert.deepEqual(stages, [
        ["pool", "2", "pieces of work; newest 1m 00s ago"],
        ["gpu", "6.80 TH/s", "3 GPUs guessing"],
        ["found", "3", "good enough to count"],
        ["checked", "2", "passed; 1 failed"],
        ["sent", "2", "shares sent"],
        ["answer", "2", "accepted"],
    ]);
    assert.equal(await t.page.textContent("#liveIntroOdds"), "Only about 1 guess in 1.1 billion is good enough to count.");
    assert.equal(await t.page.textContent("#liveConnection"), "Connected to the pool");
    assert.equal(await t.page.textContent("#liveHistorySummary"), "Last 15 minutes: 1 share found, 1 accepted, 1 piece of new work.");
    const rows = await t.page.$$eval("#liveRecentBody tr", (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
    assert.deepEqual(rows[0], ["28s ago", "GPU 0", "row 128, column 64", "Rare · 8× rarer than needed", "Accepted", "900 ms"]);
    const maps = await t.page.$$eval("#liveMaps .live-map", (ms) => ms.map((m) => [m.dataset.mining, m.querySelector(".live-map-title").textContent,
        m.querySelector(".live-newest-title").textContent, m.querySelector(".live-newest-detail").textContent,
        [...m.querySelectorAll(".live-figure-value")].map((v) => v.textContent).join("|"),
        [...m.querySelectorAll(".live-tier-counts li:not([hidden])")].map((li) => `${li.dataset.tier}${li.classList.contains("empty") ? "" : "+"}`).join(" ")]));
    assert.deepEqual(maps, [
        ["1", "GPU 0 · Bus 01:00.0", "Rare · 8× rarer than needed", "30s ago · accepted in 0.9 s", "4 times|8 ms", "common uncommon rare+ epic legendary"],
        ["1", "GPU 1 · Bus 02:00.0", "None yet", "Shares are rare, so this can take a few minutes.", "4 times|13 ms", "common uncommon rare epic legendary"],
    ]);
    assert.match(await t.page.textContent("#liveLuckNote"), /^Each dot is a share\. .* A Mythic find, one that clears the red block line, would be a whole new block for the pool\. That's about 4\.2M× rarer than a share/);
    await t.close();
});

test("canvases at box × pixel ratio; the find's pixel in its tier colour and its tooltip", async () => {
    const t = await openPage(rig, { ui: UI_JSON, scale: 2 });
    await push(t, [JOB, FIND, SENT, ANSWER]);
    await enterLive(t);
    await t.page.clock.runFor(100);
    const sizes = await t.page.$$eval("#view-live canvas", (cs) => cs.map((c) => {
        const r = c.getBoundingClientRect();
        return [c.width === Math.round(r.width * 2), c.height === Math.round(r.height * 2), r.width > 0];
    }));
    assert.equal(sizes.length, 5);
    for (const s of sizes) assert.deepEqual(s, [true, true, true]);
    const map = await box(t, "#liveMaps .live-map-canvas");
    // Column 64 of 256 and row 128 of 256.
    const x = map.width * (64 / 256);
    const y = map.height * (128 / 256);
    const got = await pixel(t, "#liveMaps .live-map-canvas", x, y);
    assert.ok(near(got, RARE), `pixel ${got}`);
    await t.page.mouse.move(map.left + x + 2, map.top + y + 1);
    const tip = await t.page.$eval(".live-tip", (el) => ({ hidden: el.hidden, title: el.querySelector("b")?.textContent, colour: el.querySelector("b")?.style.color, lines: [...el.querySelectorAll("div")].map((d) => d.textContent) }));
    assert.deepEqual(tip, {
        hidden: false,
        title: "Found by GPU 0 30s ago",
        colour: "rgb(61, 155, 255)",
        lines: ["Rare find: 8 times rarer than it needed to be.", "Accepted by the pool in 0.9 s. It counts toward your pay.", "Spot in the search grid: row 128, column 64."],
    });
    assert.equal(await t.page.$eval("#liveMaps .live-map-canvas", (c) => c.style.cursor), "pointer");
    // The timeline: the job's stroke is a hit point too.
    const line = await box(t, "#liveHistory");
    const jobX = 84 + ((JOB.t - (NOW + 100 - 900_000)) / 900_000) * (line.width - 96);
    await t.page.mouse.move(line.left + jobX, line.top + 27);
    assert.equal(await t.page.$eval(".live-tip b", (b) => b.textContent), "Pool sent new work 1m 00s ago");
    await t.page.mouse.move(2, 2);
    assert.equal(await t.page.$eval(".live-tip", (el) => el.hidden), true);
    await t.close();
});

test("ten candidates in one batch enter the pipeline 250 ms apart", async () => {
    const t = await openPage(rig, { ui: UI_JSON });
    await enterLive(t);
    await t.page.clock.runFor(1000);
    const batch = [...Array(10)].map((_, i) => ({ seq: 30 + i, kind: "candidate", t: NOW, ok: true, device: 1, row: i, col: 5, hash_bits: 30, target_bits: 30 }));
    await push(t, batch);
    const start = await t.page.evaluate(() => Date.now());
    // Entering again polls the events at once: the batch is animated now.
    await enterLive(t);
    // The GPU stage's anchor: the middle of its box, 16 px below it, on the canvas.
    const { ax, ay } = await t.page.evaluate(() => {
        const pipe = document.querySelector("#livePipelineCanvas").getBoundingClientRect();
        const gpu = document.querySelector('#livePipeline [data-stage="gpu"]').getBoundingClientRect();
        return { ax: gpu.left + gpu.width / 2 - pipe.left, ay: gpu.bottom + 16 - pipe.top };
    });
    const seen = [];
    for (let k = 0; k < 10; k++) {
        // A dot that has just started sits on the GPU stage; 200 ms later it has moved on,
        // and the next one has not started yet.
        // Frames come every 16 ms: the last one lies within 20 ms after the start.
        await t.page.clock.runFor(start + k * 250 + 20 - (await t.page.evaluate(() => Date.now())));
        const on = near(await pixel(t, "#livePipelineCanvas", ax, ay), WARN);
        await t.page.clock.runFor(180);
        const off = near(await pixel(t, "#livePipelineCanvas", ax, ay), WARN);
        seen.push([on, off]);
    }
    assert.deepEqual(seen, [...Array(10)].map(() => [true, false]));
    await t.close();
});

test("an update with unchanged data writes nothing into the maps; leaving stops the frames and hides the tooltip", async () => {
    const t = await openPage(rig, { ui: UI_JSON });
    await push(t, [JOB, FIND, SENT, ANSWER]);
    await enterLive(t);
    await t.page.clock.runFor(100);
    await t.page.evaluate(() => {
        window.__mutations = 0;
        new MutationObserver((records) => { window.__mutations += records.length; })
            .observe(document.getElementById("liveMaps"), { subtree: true, childList: true, attributes: true, characterData: true });
    });
    await countFrames(t);
    const polls = await t.count("api_events");
    await enterLive(t);
    assert.equal(await t.count("api_events"), polls + 1);
    await t.page.clock.runFor(100);
    assert.equal(await t.page.evaluate(() => window.__mutations), 0);
    assert.ok((await t.page.evaluate(() => window.__frames)) >= 5);
    const map = await box(t, "#liveMaps .live-map-canvas");
    await t.page.mouse.move(map.left + map.width / 4, map.top + map.height / 2);
    assert.equal(await t.page.$eval(".live-tip", (el) => el.hidden), false);
    await t.page.click("#tabDashboard");
    await t.settle();
    const frames = await t.page.evaluate(() => window.__frames);
    await t.page.clock.runFor(2000);
    assert.equal(await t.page.evaluate(() => window.__frames), frames);
    assert.equal(await t.page.$eval(".live-tip", (el) => el.hidden), true);
    // A new set of miner rows rebuilds the maps.
    await t.fake(() => { window.__fake.state.miners = window.__fake.state.miners.slice(0, 1); });
    await enterLive(t);
    await t.page.clock.runFor(2000);
    assert.equal(await t.page.$$eval("#liveMaps .live-map", (ms) => ms.length), 1);
    await t.close();
});

test("leaving and coming back within one frame keeps a single drawing loop", async () => {
    const t = await openPage(rig, { ui: UI_JSON });
    await enterLive(t);
    const perSecond = () => countFrames(t).then(() => t.page.clock.runFor(1000)).then(() => t.page.evaluate(() => window.__frames));
    const one = await perSecond();
    await t.page.evaluate(() => {
        document.getElementById("tabDashboard").click();
        document.getElementById("tabLive").click();
    });
    const after = await perSecond();
    assert.ok(one > 0 && after <= one + 2, `${one} frames a second before, ${after} after`);
    await t.close();
});

test("a pop-out of the luck panel draws its chart", async () => {
    const t = await openPage(rig, { ui: UI_JSON, query: "?panel=luck" });
    await push(t, [JOB, FIND]);
    await t.page.clock.runFor(4000);
    assert.equal(await t.page.isVisible("#liveLuck"), true);
    assert.equal(await t.page.isVisible("#livePipeline"), false);
    const chart = await box(t, "#liveLuck");
    // The common tier's bar left of the plot, and the find at its height: 3 extra bits of a
    // scale whose top is the block extra + 1.
    assert.ok(near(await pixel(t, "#liveLuck", 79, chart.height - 22 - 2), [232, 230, 225], 40));
    const plotH = chart.height - 30;
    // 3 extra bits: below 7, so on the lower 72 % of the plot.
    const y = chart.height - 22 - (3 / 7) * 0.72 * plotH;
    const now = await t.page.evaluate(() => Date.now());
    const x = 84 + ((FIND.t - (now - 900_000)) / 900_000) * (chart.width - 128);
    assert.ok(near(await pixel(t, "#liveLuck", x, y), RARE), "the find's dot");
    // The mythic band: from the block extra (52 − 30) to the top (23), its bar in red.
    const top = 23;
    const mythicY = chart.height - 22 - (0.72 + ((22.5 - 7) / (top - 7)) * 0.28) * plotH;
    assert.ok(near(await pixel(t, "#liveLuck", 79, mythicY), [255, 59, 78], 45), "the mythic bar");
    assert.match(await t.page.textContent("#liveLuckNote"), /^Each dot is a share/);
    await t.close();
});

test("a selection in the latest shares survives polls; hostile texts stay text", async () => {
    const t = await openPage(rig, { ui: UI_JSON });
    const hostile = `<img src=x onerror="window.__pwned=1">`;
    await t.fake((h) => {
        window.__fake.state.miners[0].name = h;
        window.__fake.state.miners[0].key = h;
        window.__fake.state.pool.connected = false;
    }, hostile);
    await push(t, [JOB, FIND, SENT, { ...ANSWER, outcome: hostile }, { seq: 24, kind: "connection", t: NOW, state: "lost", reason: hostile }]);
    await enterLive(t);
    // The state poll at 2 s brings the hostile rows; the maps are drawn on the frames after it.
    await t.page.clock.runFor(2100);
    assert.equal(await t.page.textContent("#liveConnection"), `Reconnecting: ${hostile}`);
    assert.equal(await t.page.$eval("#liveConnection", (e) => e.classList.contains("error")), true);
    assert.equal(await t.page.textContent("#liveRecentBody tr:first-child td:nth-child(5)"), hostile);
    assert.equal(await t.page.textContent("#liveMaps .live-map-title"), "GPU 0");
    const map = await box(t, "#liveMaps .live-map-canvas");
    await t.page.mouse.move(map.left + map.width / 4, map.top + map.height / 2);
    assert.match(await t.page.textContent(".live-tip"), /Pool's answer: <img src=x onerror="window.__pwned=1">\./);
    assert.deepEqual(await t.page.evaluate(() => [document.querySelectorAll("img").length, window.__pwned ?? null]), [0, null]);
    const selected = await t.page.evaluate(() => {
        const cell = document.querySelector("#liveRecentBody tr:first-child td:nth-child(3)");
        const range = document.createRange();
        range.selectNodeContents(cell);
        getSelection().removeAllRanges();
        getSelection().addRange(range);
        return getSelection().toString();
    });
    await push(t, [{ seq: 25, kind: "result", t: NOW, device: 0, row: 128, col: 64, outcome: "late" }]);
    await t.page.clock.runFor(5000);
    assert.equal(await t.page.evaluate(() => getSelection().toString()), selected);
    assert.equal(await t.page.evaluate(() => document.querySelector("#liveRecentBody").contains(getSelection().anchorNode)), true);
    await t.close();
});

test("with Since the app opened the timeline starts at a two-hour-old share", async () => {
    const t = await openPage(rig, { ui: UI_JSON });
    await enterLive(t);
    // The service's feed starts over: a share two hours old and work of now.
    await t.fake((events) => window.__fake.restartFeed(events), [
        { seq: 1, kind: "candidate", t: NOW - 7_200_000, ok: true, device: 1, row: 1, col: 1, hash_bits: 33, target_bits: 30 },
        { seq: 2, kind: "job", t: NOW, target_bits: 30 },
    ]);
    // One poll finds the feed started over, the next takes its events from the start.
    await t.page.clock.runFor(1100);
    await t.page.selectOption("#liveHistoryRange", "0");
    await t.page.clock.runFor(50);
    assert.equal(await t.page.textContent("#liveHistorySummary"), "Since the app opened: 1 share found, 0 accepted, 1 waiting, 1 piece of new work.");
    assert.equal(await t.page.textContent('#livePipeline [data-stage="found"] .live-stage-count'), "1");
    assert.ok(near(await pixel(t, "#liveHistory", 85, 64), RARE), "the share at the left edge");
    const line = await box(t, "#liveHistory");
    assert.ok(near(await pixel(t, "#liveHistory", line.width - 12, 26 + 5), [125, 255, 231], 30), "the work at the right edge");
    await t.close();
});
