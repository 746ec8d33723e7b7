import assert from "node:assert/strict";
import { test } from "node:test";

import { applyEvents, newLiveFeed } from "../../src/feed.js";
import * as g from "../../src/live/geometry.js";
import * as x from "../../src/live/texts.js";
import { makeTranslate } from "../../src/i18n.js";

test("luck tiers and texts by extra bits", () => {
    const cases = [
        // hash bits, target bits, block extra, tier, luck text
        [30, 30, null, "common", "Just enough"],
        [31, 30, null, "uncommon", "2× rarer than needed"],
        [33, 30, null, "rare", "8× rarer than needed"],
        [34, 30, null, "epic", "16× rarer than needed"],
        [37, 30, null, "legendary", "128× rarer than needed"],
        [60, 30, null, "legendary", "1,073,741,824× rarer than needed"],
        [29, 30, null, "common", "Just enough"],
        ["x", 30, null, "common", "N/A"],
        [null, 30, 22, "common", "N/A"],
        [30, undefined, 22, "common", "N/A"],
        [52, 30, 22, "mythic", "4,194,304× rarer than needed"],
        [30, 30, 0, "mythic", "Just enough"],
        [31, 30, 1, "mythic", "2× rarer than needed"],
        [51, 30, 22, "legendary", "2,097,152× rarer than needed"],
        ["33", "30", "2", "mythic", "8× rarer than needed"],
    ];
    for (const [h, t, b, tier, text] of cases) {
        assert.equal(x.luckTier(h, t, b), tier, `${h}/${t}/${b}`);
        assert.equal(x.luckText(h, t), text, `${h}/${t}`);
    }
});

test("the block extra comes from the newest job with both bits", () => {
    assert.equal(x.blockExtraOf([]), null);
    assert.equal(x.blockExtraOf([{ targetBits: 30, blockBits: null }]), null);
    assert.equal(x.blockExtraOf([{ targetBits: 30, blockBits: 52 }, { targetBits: 31, blockBits: null }]), 22);
    assert.equal(x.blockExtraOf([{ targetBits: 30, blockBits: 52 }, { targetBits: 40, blockBits: 36 }]), 0);
});

test("expected seconds, multipliers, long durations and big numbers", () => {
    // 2^30 tiles at 2^19 hashes each: 2^49 hashes; at 2^49 H/s one a second.
    assert.equal(x.expectedSecondsPerShare(30, 2 ** 49), 1);
    assert.equal(x.expectedSecondsPerShare(30, 0), null);
    assert.equal(x.expectedSecondsPerShare(null, 1e12), null);
    assert.equal(x.expectedSecondsPerShare(30, "junk"), null);
    const cases = [
        [x.formatMultiplier, [1e6], "1M×"],
        [x.formatMultiplier, [8200], "8.2K×"],
        [x.formatMultiplier, [12_000], "12K×"],
        [x.formatMultiplier, [999], "999×"],
        [x.formatMultiplier, [9960], "10K×"],
        [x.formatMultiplier, [2 ** 22], "4.2M×"],
        [x.formatMultiplier, [3e12], "3T×"],
        [x.formatMultiplier, [1.5e9], "1.5B×"],
        [x.formatMultiplier, [NaN], "N/A"],
        [x.formatMultiplier, [null], "N/A"],
        [x.formatLongDuration, [60], "1 minute"],
        [x.formatLongDuration, [5399], "90 minutes"],
        [x.formatLongDuration, [5400], "2 hours"],
        [x.formatLongDuration, [59.4], "59 seconds"],
        [x.formatLongDuration, [0.2], "1 seconds"],
        [x.formatLongDuration, [86400 * 1.5], "2 days"],
        [x.formatLongDuration, [86400 * 10], "10 days"],
        [x.formatLongDuration, [86400 * 11], "2 weeks"],
        [x.formatLongDuration, [86400 * 45], "2 months"],
        [x.formatLongDuration, [86400 * 365 * 2000], "2,000 years"],
        [x.formatLongDuration, [-1], "N/A"],
        [x.formatLongDuration, [null], "N/A"],
        [x.formatBigNumber, [4.3e9], "4.3 billion"],
        [x.formatBigNumber, [2 ** 30], "1.1 billion"],
        [x.formatBigNumber, [12e15], "12 quadrillion"],
        [x.formatBigNumber, [999.6], "1,000"],
        [x.formatBigNumber, [1000], "1 thousand"],
        [x.formatBigNumber, [4.3e9, "zh"], "43亿"],
        [x.formatBigNumber, [12_000, "zh"], "1.2万"],
        [x.formatBigNumber, [1e12, "zh"], "1万亿"],
        [x.formatBigNumber, [9999, "zh"], "9,999"],
        [x.formatBigNumber, [Infinity], "N/A"],
    ];
    for (const [fn, args, want] of cases) assert.equal(fn(...args), want, `${fn.name}(${args})`);
});

const NOW = 1_800_000_000_000;
const share = (over) => ({ key: "0:12:40", device: 0, row: 12, col: 40, hashBits: 33, targetBits: 30, stage: "checked", outcome: null, found: NOW - 5000, id: null, latency: null, ...over });

test("a share's tooltip", () => {
    const cases = [
        [share({}), "Found by GPU 0 5s ago", ["Rare find: 8 times rarer than it needed to be.", "Checked and about to be sent."]],
        [share({ device: null, found: NOW - 1500, hashBits: 30, stage: "sent", id: 3 }), "Found just now", ["Common find: just good enough to count.", "Sent to the pool, waiting for its answer."]],
        [share({ outcome: "accepted", latency: 84 }), "Found by GPU 0 5s ago", ["Rare find: 8 times rarer than it needed to be.", "Accepted by the pool in 0.1 s. It counts toward your pay."]],
        [share({ outcome: "accepted" }), null, [null, "Accepted by the pool. It counts toward your pay."]],
        [share({ outcome: "weird-code" }), null, [null, "Pool's answer: weird-code."]],
        [share({ outcome: "accepted", lateAnswer: true, latency: 41_234 }), null, [null, "The pool answered late after 41.2 s, once the miner had stopped waiting: accepted. It still counts toward your pay."]],
        [share({ outcome: "rejected", lateAnswer: true, latency: null }), null, [null, "The pool answered late after ? s, once the miner had stopped waiting: rejected."]],
        [share({ hashBits: 60 }), null, ["Mythic find: rare enough to be a whole block!", null]],
        [share({ hashBits: null }), null, ["Checked and about to be sent.", "Spot in the search grid: row 12, column 40."]],
    ];
    for (const [s, title, lines] of cases) {
        const tip = x.shareTooltip(s, NOW, 22);
        if (title !== null) assert.equal(tip.title, title);
        lines.forEach((l, i) => { if (l !== null) assert.equal(tip.lines[i], l, JSON.stringify(s)); });
    }
    assert.equal(x.shareTooltip(share({ row: 1234, col: 5 }), NOW, null).lines.at(-1), "Spot in the search grid: row 1,234, column 5.");
    assert.equal(x.shareTooltip(share({ hashBits: 60 }), NOW, 22).colour, "#ff3b4e");
});

test("the pipeline's targets and captions", () => {
    const feed = newLiveFeed();
    const at = (over) => {
        feed.shares = [share(over)];
        return g.pipelineTarget({ kind: "share", key: "0:12:40" }, feed);
    };
    const pick = (t) => [t.stop, t.tone, t.caption, t.finished];
    assert.deepEqual(pick(g.pipelineTarget({ kind: "job" }, feed)), [1, "accent", "New work", true]);
    assert.equal(g.pipelineTarget({ kind: "job" }, feed).linger, 600);
    assert.deepEqual(pick(g.pipelineTarget({ kind: "share", key: "9:9:9" }, feed)), [2, "warn", "Found a share", false]);
    assert.deepEqual(pick(at({ stage: "failed", outcome: "failed check" })), [3, "bad", "Failed the check, not sent", true]);
    assert.deepEqual(pick(at({ outcome: "not sent" })), [3, "neutral", "Couldn't be sent", true]);
    assert.deepEqual(pick(at({ stage: "answered", outcome: "accepted", latency: 1234 })), [5, "good", "Accepted in 1.2 s", true]);
    assert.deepEqual(pick(at({ stage: "answered", outcome: "accepted" })), [5, "good", "Accepted", true]);
    assert.deepEqual(pick(at({ stage: "answered", outcome: "rejected" })), [5, "bad", "Rejected", true]);
    assert.deepEqual(pick(at({ stage: "answered", outcome: "late" })), [5, "neutral", "Too late", true]);
    assert.deepEqual(pick(at({ stage: "answered", outcome: "<b>odd</b>" })), [5, "neutral", "<b>odd</b>", true]);
    assert.deepEqual(pick(at({ stage: "sent" })), [4, "warn", "Waiting for the pool", false]);
    assert.deepEqual(pick(at({})), [3, "warn", "Checked", false]);
    // Captions on the way to an accepted answer, and to a stop at "Checked".
    const accepted = { stop: 5, caption: "Accepted" };
    const checked = { stop: 3, caption: "Checked" };
    const cap = (p, t) => g.dotCaption({ kind: "share", p }, t);
    assert.deepEqual([1, 2.5, 3.5, 4.5, 5].map((p) => cap(p, accepted)), ["Found a share", "Checking it", "Sending to the pool", "Accepted", "Accepted"]);
    assert.deepEqual([2.5, 2.9995, 3].map((p) => cap(p, checked)), ["Checking it", "Checked", "Checked"]);
    assert.equal(cap(3.5, { stop: 3, caption: "Couldn't be sent" }), "Couldn't be sent");
    assert.equal(cap(4.5, { stop: 4, caption: "Waiting for the pool" }), "Waiting for the pool");
});

test("dots over time: progress, lingering, fading, the age limit and the batch gap", () => {
    const job = g.dotsForEvents([{ kind: "job" }], 0)[0];
    const jobTarget = g.pipelineTarget(job, newLiveFeed());
    assert.equal(g.stepDot(job, jobTarget, 325), 1);
    assert.equal(job.p, 0.5);
    g.stepDot(job, jobTarget, 650);
    assert.deepEqual([job.p, job.reachedAt], [1, 650]);
    assert.equal(g.stepDot(job, jobTarget, 650 + 600), 1);
    assert.equal(g.stepDot(job, jobTarget, 650 + 600 + 450), 0.5);
    assert.equal(g.stepDot(job, jobTarget, 650 + 600 + 900), 0);
    const s = { kind: "share", key: "k", p: 1, start: 0, lastStep: 0, reachedAt: null };
    const done = { stop: 5, finished: true };
    g.stepDot(s, done, 10_000);
    assert.deepEqual([s.p, s.reachedAt], [5, 10_000]);
    assert.equal(g.stepDot(s, done, 12_500), 1);
    assert.ok(Math.abs(g.stepDot(s, done, 12_500 + 90) - 0.9) < 1e-9);
    const waiting = { kind: "share", key: "k", p: 1, start: 0, lastStep: 0, reachedAt: null };
    assert.equal(g.stepDot(waiting, { stop: 4, finished: false }, 119_999), 1);
    assert.equal(g.stepDot(waiting, { stop: 4, finished: false }, 120_001), 0);
    assert.equal(g.stepDot({ ...waiting, start: 500, lastStep: 500 }, { stop: 4 }, 499), null);
    const batch = g.dotsForEvents([...Array(10)].map((_, i) => ({ kind: "candidate", device: 1, row: i, col: 2 })).concat([{ kind: "result" }, { kind: "job" }]), 1000);
    assert.deepEqual(batch.map((d) => d.start), [1000, 1250, 1500, 1750, 2000, 2250, 2500, 2750, 3000, 3250, 3500]);
    assert.deepEqual([batch[0].kind, batch[0].p, batch[0].key, batch[10].kind, batch[10].p], ["share", 1, "1:0:2", "job", 0]);
    const many = g.keepLastDots([...Array(45)].map((_, i) => ({ i })));
    assert.deepEqual([many.length, many[0].i], [40, 5]);
});

test("easing and positions between anchors", () => {
    assert.deepEqual([0, 0.25, 0.5, 0.75, 1].map(g.easeInOut), [0, 0.125, 0.5, 0.875, 1]);
    const anchors = [0, 100, 200, 300, 400, 500].map((x0) => ({ x: x0, y: 50 }));
    assert.deepEqual(g.dotPosition(1.25, anchors), { x: 112.5, y: 50 });
    assert.deepEqual(g.dotPosition(5, anchors), { x: 500, y: 50 });
    assert.deepEqual(g.dotPosition(7, anchors), { x: 500, y: 50 });
});

test("the sweep fills bands top first, then columns, then the column in progress", () => {
    // 64 rows × 4 columns of tiles on a 40 × 64 canvas: a tile is 10 wide, 1 high.
    const R = (fr) => g.sweepRects(64, 4, fr, 40, 64);
    assert.deepEqual(R(0), []);
    assert.deepEqual(R(74 / 256), [{ x: 0, y: 0, w: 20, h: 32 }, { x: 20, y: 0, w: 10, h: 10 }]);
    // 128 + 32 + 10 tiles done: the first band, one column of the second, 10 rows of the next.
    assert.deepEqual(R(170 / 256), [{ x: 0, y: 0, w: 40, h: 32 }, { x: 0, y: 32, w: 10, h: 32 }, { x: 10, y: 32, w: 10, h: 10 }]);
    assert.deepEqual(R(1), [{ x: 0, y: 0, w: 40, h: 64 }]);
    assert.deepEqual(R(31 / 256), [{ x: 0, y: 0, w: 10, h: 31 }]);
    // 40 rows: the last band has 8; 32 × 2 + 8 + 3 tiles done.
    assert.deepEqual(g.sweepRects(40, 2, 75 / 80, 20, 40), [{ x: 0, y: 0, w: 20, h: 32 }, { x: 0, y: 32, w: 10, h: 8 }, { x: 10, y: 32, w: 10, h: 3 }]);
    assert.deepEqual(g.sweepRects(0, 2, 0.5, 20, 40), []);
    assert.equal(g.sweepFraction(7500), 0.25);
});

test("timeline and luck-chart coordinates", () => {
    const w = { from: 1000, to: 2000 };
    assert.deepEqual([1000, 1500, 2000].map((t) => g.timelineX(t, w, 296)), [84, 184, 284]);
    assert.equal(g.timelineX(5, { from: 5, to: 5 }, 296), 84);
    assert.deepEqual(g.ticksOf(w), [1000, 1250, 1500, 1750, 2000]);
    assert.equal(g.luckTop([], null), 10);
    assert.equal(g.luckTop([3, 12], 22), 23);
    assert.equal(g.luckTop([30], 22), 31);
    const plot = g.luckPlot(400, 130);
    assert.deepEqual(plot, { left: 84, right: 356, top: 8, bottom: 108 });
    assert.equal(g.luckY(0, 10, plot), 108);
    assert.equal(g.luckY(7, 10, plot), 108 - 72);
    assert.equal(g.luckY(10, 10, plot), 8);
    assert.equal(g.luckY(16, 25, plot), 108 - 86);
    assert.equal(g.luckY(-2, 10, plot), 108);
    assert.equal(g.luckX(1500, w, plot), 220);
    const ids = (bands) => bands.map((b) => [b.tier, b.from, b.to, b.label]);
    assert.deepEqual(ids(g.luckBands(10, null)), [["common", 0, 1, null], ["uncommon", 1, 2, "2×"], ["rare", 2, 4, "4×"], ["epic", 4, 7, "16×"], ["legendary", 7, 10, "128×"]]);
    assert.deepEqual(ids(g.luckBands(23, 22)), [["common", 0, 1, null], ["uncommon", 1, 2, "2×"], ["rare", 2, 4, "4×"], ["epic", 4, 7, "16×"], ["legendary", 7, 22, "128×"], ["mythic", 22, 23, "block"]]);
    assert.deepEqual(ids(g.luckBands(10, 3)), [["common", 0, 1, null], ["uncommon", 1, 2, "2×"], ["rare", 2, 3, "4×"], ["mythic", 3, 10, "block"]]);
    assert.deepEqual(ids(g.luckBands(10, 0)), [["mythic", 0, 10, "block"]]);
});

test("hit test, pulse and tooltip placement", () => {
    const pts = [{ x: 10, y: 10, id: 1 }, { x: 14, y: 10, id: 2 }, { x: 12, y: 10, id: 3 }];
    assert.equal(g.nearestHit(pts, 12, 10).id, 3);
    assert.equal(g.nearestHit(pts, 12, 30), null);
    assert.equal(g.nearestHit([{ x: 0, y: 0, id: 1 }, { x: 0, y: 0, id: 2 }], 0, 5).id, 2);
    assert.equal(g.nearestHit(pts, 24, 10).id, 2);
    assert.deepEqual(g.findPulse(0), { radius: 6, alpha: 1 });
    assert.deepEqual(g.findPulse(30_750), { radius: 16, alpha: 0.5 * 0.74375 });
    assert.equal(g.findPulse(60_000), null);
    assert.deepEqual(g.ring(2100, 1400, 7, 19), { radius: 13, alpha: 0.5 });
    assert.deepEqual(g.tipPosition(100, 100, 200, 50, 1000, 700), { left: 114, top: 116 });
    assert.deepEqual(g.tipPosition(950, 660, 200, 50, 1000, 700), { left: 792, top: 598 });
    assert.deepEqual(g.tipPosition(0, 0, 2000, 50, 1000, 700), { left: 8, top: 16 });
    assert.deepEqual(g.findDot(0), { radius: 3.5, alpha: 0.85 });
    assert.deepEqual(g.findDot(2_000_000), { radius: 2.5, alpha: 0.35 });
});

test("the maps' cards", () => {
    const miner = { key: "nvidia:00000000:01:00.0:GPU-x", hashrate: 1e12, pass_tiles: 1_000_000, rotations: 0, mining: true, grid_m: 256, grid_n: 256 };
    const fast = x.mapCards(miner, 0, [], NOW, null);
    assert.deepEqual([fast.searched, fast.pass, fast.newest.title, fast.newest.detail], ["1 times", "524 ms", "None yet", "Shares are rare, so this can take a few minutes."]);
    assert.match(fast.note, /slowed 11× so you can see it/);
    const slow = x.mapCards({ ...miner, hashrate: TILES_FOR_10S, rotations: 4 }, 0, [], NOW, null);
    assert.deepEqual([slow.searched, slow.pass], ["5 times", "10.0 s"]);
    assert.doesNotMatch(slow.note, /slowed/);
    const idle = x.mapCards({ ...miner, mining: false, hashrate: 0 }, 0, [], NOW, null);
    assert.deepEqual([idle.searched, idle.pass], ["Not mining", "N/A"]);
    assert.doesNotMatch(idle.note, /slowed/);
    const shares = [
        share({ found: NOW - 1_000_000 }), share({ hashBits: 31 }), share({ device: 1 }),
        share({ hashBits: 52, found: NOW - 3000, outcome: "accepted", latency: 2500 }),
    ];
    const cards = x.mapCards(miner, 0, shares, NOW, 22);
    assert.deepEqual(cards.counts, { common: 0, uncommon: 1, rare: 0, epic: 0, legendary: 0, mythic: 1 });
    assert.deepEqual([cards.newest.title, cards.newest.detail, cards.newest.colour], ["Mythic · 4,194,304× rarer than needed", "3s ago · accepted in 2.5 s", "#ff3b4e"]);
    assert.equal(x.mapCards(miner, 0, [share({ outcome: "late" })], NOW, 22).newest.detail, "5s ago · too late");
    assert.equal(x.mapCards(miner, 0, [share({})], NOW, 22).newest.detail, "5s ago · waiting for the pool");
    assert.equal(x.mapTitle(miner, 0), "GPU 0 · Bus 01:00.0");
    assert.equal(x.mapTitle({ key: "odd" }, 2), "GPU 2");
    assert.equal(x.minerSetKey([{ key: "a" }, { name: "b" }, {}]), "a\nb\n");
});
const TILES_FOR_10S = (1_000_000 * 524_288) / 10;

test("the stages, the odds, the connection line", () => {
    const feed = newLiveFeed();
    const speed = (v) => `${v} H/s`;
    let st = x.stageTexts(feed, null, speed, NOW);
    assert.deepEqual([st.pool.detail, st.gpu.count, st.gpu.detail, st.checked.detail, st.answer.detail], ["pieces of work so far", "N/A", "", "all passed", "accepted"]);
    applyEvents(feed, [
        { seq: 1, kind: "job", t: NOW - 7000, target_bits: 30, block_bits: 52 },
        { seq: 2, kind: "candidate", t: NOW - 6000, ok: false, device: 0, row: 1, col: 1, hash_bits: 29, target_bits: 30 },
        { seq: 3, kind: "candidate", t: NOW - 6000, ok: true, device: 0, row: 2, col: 1, hash_bits: 30, target_bits: 30 },
        { seq: 4, kind: "submitted", t: NOW - 5000, id: 1, device: 0, row: 2, col: 1 },
        { seq: 5, kind: "result", t: NOW - 4000, id: 1, outcome: "rejected" },
        { seq: 6, kind: "result", t: NOW - 4000, id: 9, outcome: "unknown", device: 0, row: 1, col: 1 },
    ], NOW);
    const model = { aggregate: { hashrate: 5, deviceCount: 1 } };
    st = x.stageTexts(feed, model, speed, NOW);
    assert.deepEqual(Object.values(st).map((s) => `${s.count}|${s.detail}`), [
        "1|pieces of work; newest 7s ago", "5 H/s|1 GPU guessing", "2|good enough to count", "1|passed; 1 failed", "1|shares sent", "0|accepted, 1 rejected, 1 late or unanswered",
    ]);
    assert.equal(x.stageTexts(feed, { aggregate: { hashrate: 5, deviceCount: 3 } }, speed, NOW).gpu.detail, "3 GPUs guessing");
    assert.equal(x.stageTexts(feed, model, speed, NOW, makeTranslate("zh")).answer.detail, "已接受，1 个被拒绝，1 个过期或未答复");
    assert.equal(x.oddsText(feed), "Only about 1 guess in 1.1 billion is good enough to count.");
    assert.equal(x.oddsText(feed, "zh", makeTranslate("zh")).includes("11亿"), true);
    assert.equal(x.oddsText(newLiveFeed()), null);
    assert.deepEqual(x.connectionLine({ pool: { connected: true } }, feed), { text: "Connected to the pool", error: false });
    feed.connection = { state: "lost", reason: "pool closed the connection", t: 0 };
    assert.deepEqual(x.connectionLine({ pool: { connected: false } }, feed), { text: "Reconnecting: pool closed the connection", error: true });
    assert.deepEqual(x.connectionLine(null, newLiveFeed()), { text: "Not connected", error: true });
});

test("range windows and the timeline summary", () => {
    const feed = newLiveFeed();
    assert.deepEqual(x.rangeWindow(900_000, NOW, feed), { from: NOW - 900_000, to: NOW });
    assert.deepEqual(x.rangeWindow(0, NOW, feed), { from: NOW - 60_000, to: NOW });
    applyEvents(feed, [
        { seq: 1, kind: "candidate", t: NOW - 7_200_000, ok: true, device: 0, row: 1, col: 1, hash_bits: 31, target_bits: 30 },
        { seq: 2, kind: "job", t: NOW - 3_000_000 },
        { seq: 3, kind: "candidate", t: NOW - 1000, ok: true, device: 0, row: 2, col: 1, hash_bits: 31, target_bits: 30 },
    ], NOW);
    assert.deepEqual(x.rangeWindow(0, NOW, feed), { from: NOW - 7_200_000, to: NOW });
    const [m15, hour, , since] = x.VIEW_RANGES;
    assert.equal(x.historySummary(feed, m15, NOW), "Last 15 minutes: 1 share found, 0 accepted, 1 waiting, 0 pieces of new work.");
    assert.equal(x.historySummary(feed, hour, NOW), "Last hour: 1 share found, 0 accepted, 1 waiting, 1 piece of new work.");
    applyEvents(feed, [
        { seq: 4, kind: "result", t: NOW, device: 0, row: 1, col: 1, outcome: "accepted" },
        { seq: 5, kind: "result", t: NOW, device: 0, row: 2, col: 1, outcome: "rejected" },
        { seq: 6, kind: "candidate", t: NOW, ok: false, device: 0, row: 3, col: 1 },
        { seq: 7, kind: "job", t: NOW },
    ], NOW);
    assert.equal(x.historySummary(feed, since, NOW), "Since the app opened: 3 shares found, 1 accepted, 1 rejected, 1 late or unanswered, 2 pieces of new work.");
    // Chinese joins the parts with its own comma.
    assert.equal(x.historySummary(feed, since, NOW, makeTranslate("zh")), "自应用打开以来：找到 3 个份额，1 个被接受，1 个被拒绝，1 个过期或未答复，2 个新任务。");
});

test("the luck note and the latest shares", () => {
    const finds = [share({ targetBits: 30 })];
    assert.equal(x.luckNote([], 1e12, 22), "Shares show up here as your GPUs find them.");
    assert.equal(x.luckNote(finds, 0, 22), "Shares show up here as your GPUs find them.");
    const note = x.luckNote(finds, 2 ** 49, null);
    assert.match(note, /^Each dot is a share\. Only about 1 guess in 1,073,741,824 is good enough, so at your current speed you find one about every 1s on average\./);
    assert.doesNotMatch(note, /Mythic/);
    assert.match(x.luckNote(finds, 2 ** 49, 12), / That's about 4.1K× rarer than a share: at your speed alone, about once every 68 minutes\.$/);
    // Chinese sentences follow each other without a blank.
    assert.match(x.luckNote(finds, 2 ** 49, 12, makeTranslate("zh")), /没有计入的份额。神话级发现/);
    assert.match(x.luckNote([share({ targetBits: 60 })], 2 ** 49, null), /1 guess in 4,503,599,627,370,496 /);
    const feed = newLiveFeed();
    assert.equal(x.recentRows(feed, NOW, null), null);
    feed.recent = [
        share({ outcome: "accepted", latency: null, answered: NOW - 3000 }),
        share({ device: null, outcome: "rejected", latency: 1234, lateAnswer: true, answered: NOW - 4000 }),
        share({ outcome: "<img src=x>", latency: 5 }),
    ];
    const rows = x.recentRows(feed, NOW, null);
    assert.deepEqual(rows.map((r) => [r.when, r.gpu, r.where, r.luck, r.result, r.resultClass, r.latency]), [
        ["3s ago", "GPU 0", "row 12, column 40", "Rare · 8× rarer than needed", "Accepted", "status-mining", "N/A"],
        ["4s ago", "N/A", "row 12, column 40", "Rare · 8× rarer than needed", "Rejected (late)", "status-unsupported", "1,234 ms"],
        ["5s ago", "GPU 0", "row 12, column 40", "Rare · 8× rarer than needed", "<img src=x>", "subtle", "5 ms"],
    ]);
    assert.equal(rows[0].colour, "#3d9bff");
});
