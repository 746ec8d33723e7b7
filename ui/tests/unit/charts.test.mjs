import assert from "node:assert/strict";
import { test } from "node:test";

import { chartOf, chartPoints, chartRangeOf, chartScale, chartWindow, nearestPoint, readoutLeft, readoutText } from "../../src/dashboard/charts.js";

// A 5-minute window ending at 300,000 ms: buckets of 1250 ms, x = 3 + t / 300000 * 154.
const W5 = chartWindow("5m", 300_000, 1500);
const series = (pairs) => ({ times: pairs.map((p) => p[0]), values: pairs.map((p) => p[1]) });
const pathOf = (pairs, w = W5) => {
    const s = series(pairs);
    return chartOf(s.times, s.values, w).path;
};

test("the window and its gap limit", () => {
    const cases = [
        ["5m", 1500, { from: 0, gap: 12_000 }],
        ["5m", 0, { from: 0, gap: 12_000 }],
        ["5m", 5000, { from: 0, gap: 20_000 }],
        ["24h", 1500, { from: 300_000 - 86_400_000, gap: 1_440_000 }],
        ["nonsense", 1500, { from: 0, gap: 12_000 }],
    ];
    for (const [range, interval, want] of cases) {
        const w = chartWindow(range, 300_000, interval);
        assert.deepEqual({ from: w.from, gap: w.gap }, want, `${range} ${interval}`);
    }
    assert.equal(chartRangeOf("6h").seconds, 21_600);
    assert.equal(chartRangeOf(undefined).id, "5m");
});

test("paths from hand-computed points", () => {
    const cases = [
        { name: "fewer than two points", pairs: [[0, 10]], path: "" },
        // low 10, high 20 (step 5): y 37 at 10, 3 at 20, 20 at 15; the 135 s gap starts a new piece.
        { name: "lines and a gap", pairs: [[0, 10], [7500, 20], [15_000, 15], [150_000, 10]], path: "M3.00,37.00 L6.85,3.00 L10.70,20.00 M80.00,37.00" },
        // A flat 50 widens to 47.5..52.5, steps of 2 give 46..54: the line sits in the middle.
        { name: "flat series", pairs: [[0, 50], [7500, 50]], path: "M3.00,20.00 L6.85,20.00" },
        { name: "flat zero", pairs: [[0, 0], [7500, 0]], path: "M3.00,20.00 L6.85,20.00" },
        // 3..97 in steps of 50 gives 0..100.
        { name: "step rounding", pairs: [[0, 3], [7500, 97]], path: "M3.00,35.98 L6.85,4.02" },
        // Two samples in bucket 0 (0..1249 ms) give one point at their means.
        { name: "one bucket, one point", pairs: [[1000, 10], [1200, 20], [7500, 25]], path: "M3.56,37.00 L6.85,3.00" },
        { name: "samples outside the window or not finite are dropped", pairs: [[-1, 99], [0, 10], [7500, 20], [300_001, 99], [5000, NaN]], path: "M3.00,37.00 L6.85,3.00" },
    ];
    for (const c of cases) assert.equal(pathOf(c.pairs), c.path, c.name);
});

test("the scale", () => {
    const pts = (...vs) => vs.map((v, i) => ({ t: i, v }));
    assert.deepEqual(chartScale(pts(10, 20)), { low: 10, high: 20 });
    assert.deepEqual(chartScale(pts(50, 50)), { low: 46, high: 54 });
    assert.deepEqual(chartScale(pts(3, 97)), { low: 0, high: 100 });
    assert.deepEqual(chartScale(pts(6.8e12, 6.9e12)), { low: 6.4e12, high: 7.2e12 });
});

test("samples 3 s apart over 5 minutes, and a 20 s gap", () => {
    const pairs = [];
    for (let t = 3000; t <= 300_000; t += 3000) if (t < 150_000 || t >= 170_000) pairs.push([t, 60 + (t % 7)]);
    const s = series(pairs);
    const chart = chartOf(s.times, s.values, W5);
    assert.equal(chart.points.length, pairs.length);
    assert.ok(chart.points.length > 90 && chart.points.length <= 100);
    assert.equal(chart.path.split(" ").filter((p) => p.startsWith("M")).length, 2);
    for (const part of chart.path.split(" ")) {
        const [x, y] = part.slice(1).split(",").map(Number);
        assert.ok(x >= 3 && x <= 157 && y >= 3 && y <= 37, part);
    }
});

test("buckets are counted from the epoch, so points keep them as the window moves", () => {
    const s = series([[1000, 1], [1300, 2], [2600, 3]]);
    for (const shift of [0, 600, 1100]) {
        const w = chartWindow("5m", 300_000 + shift, 1500);
        const from = Math.max(w.from, 0);
        assert.deepEqual(chartPoints(s.times, s.values, w.from, w.to).filter((p) => p.t >= from).map((p) => p.v), [1, 2, 3].filter((_, i) => s.times[i] >= w.from), `shift ${shift}`);
    }
});

test("hover: the nearest point, the read-out and its place", () => {
    const points = [{ t: 0, v: 1 }, { t: 100, v: 2 }, { t: 200, v: 3 }];
    const cases = [[0, 1], [0.25, 1], [0.26, 2], [0.75, 2], [1, 3], [-3, 1], [7, 3]];
    for (const [f, v] of cases) assert.equal(nearestPoint(points, f, 0, 200).v, v, String(f));
    assert.equal(nearestPoint([], 0.5, 0, 1), null);
    const fmt = (v) => `${v} W`;
    const now = 1_000_000;
    assert.equal(readoutText({ t: now - 2000, v: 5 }, chartRangeOf("5m"), now, fmt), "5 W · now");
    assert.equal(readoutText({ t: now - 65_000, v: 5 }, chartRangeOf("5m"), now, fmt), "5 W · 1m 05s ago");
    assert.equal(readoutText({ t: now - 3000, v: 5 }, chartRangeOf("30m"), now, fmt), "avg 5 W · 3s ago");
    assert.equal(readoutLeft(100, 60, 300), 70);
    assert.equal(readoutLeft(10, 60, 300), 4);
    assert.equal(readoutLeft(290, 60, 300), 236);
});
