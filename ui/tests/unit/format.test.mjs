import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import * as f from "../../src/format.js";

test("formatters", () => {
    const cases = [
        [f.formatCount, [12345], "12,345"],
        [f.formatCount, [-1234.9], "-1,234"],
        [f.formatCount, [NaN], "N/A"],
        [f.formatCount, [-0.4], "0"],
        [f.formatWatts, [-0.3], "0 W"],
        [f.formatSpeed, [0, "auto"], "0 H/s"],
        [f.formatSpeed, [-5, "TH/s"], "0 TH/s"],
        [f.formatSpeed, ["x", "GH/s"], "0 GH/s"],
        [f.formatSpeed, [1234, "auto"], "1.23 kH/s"],
        [f.formatSpeed, [5e12, "TH/s"], "5.00 TH/s"],
        [f.formatSpeed, [123.4e15, "PH/s"], "123 PH/s"],
        [f.formatSpeed, [1.234e18, "PH/s"], "1,234 PH/s"],
        [f.formatSpeed, [12.3e9, "TH/s"], "0.01 TH/s"],
        [f.formatSpeed, [1.23e9, "TH/s"], "0.0012 TH/s"],
        [f.formatSpeed, [12.5e6, "nonsense"], "12.5 MH/s"],
        [f.formatSpeed, [1e3, "H/s"], "1,000 H/s"],
        [f.formatSpeed, [1e-3, "H/s"], "0.0010 H/s"],
        [f.formatEfficiency, [2e9, "GH/s"], "2.00 GH/s per W"],
        [f.formatEfficiency, [0, "GH/s"], "N/A"],
        [f.formatDuration, [59.9], "59s"],
        [f.formatDuration, [60], "1m 00s"],
        [f.formatDuration, [249], "4m 09s"],
        [f.formatDuration, [3600], "1h 00m"],
        [f.formatDuration, [7500], "2h 05m"],
        [f.formatDuration, [7], "7s"],
        [f.formatDuration, [-1], "N/A"],
        [f.formatDuration, [Infinity], "N/A"],
        [f.formatWatts, [214.6], "215 W"],
        [f.formatWatts, [undefined], "N/A"],
        [f.formatCelsius, [63.4], "63 °C"],
        [f.formatPercent, [99.5], "100%"],
        [f.formatFractionPercent, [0.01], "1.00%"],
        [f.formatFractionPercent, ["junk"], "0.00%"],
        [f.formatFractionPercent, [0.01234, 1], "1.2%"],
        [f.formatAgo, [10_000, 11_000], "now"],
        [f.formatAgo, [10_000, 20_000], "10s ago"],
        [f.formatAgo, [20_000, 10_000], "now"],
    ];
    for (const [fn, args, want] of cases) assert.equal(fn(...args), want, `${fn.name}(${args.join(", ")})`);
});

test("toNumber", () => {
    const cases = [[null, 0], [false, 0], ["", 0], [true, 1], ["12.5", 12.5], ["x", 0], [NaN, 0], [Infinity, 0], [undefined, 0], [[], 0]];
    for (const [v, want] of cases) assert.equal(f.toNumber(v), want, String(v));
    assert.equal(f.toNumber("x", 7), 7);
    assert.equal(f.toNumber(undefined, null), null);
});

test("parseStableId", () => {
    const cases = [
        ["pci:0000:01:00.0:GPU-abc", { bus: "01:00.0", full: "0000:01:00.0", uuid: "GPU-abc" }],
        ["PCI:0000ABCD:fF:1a.7", { bus: "fF:1a.7", full: "0000ABCD:fF:1a.7", uuid: "" }],
        ["pci:0000:01:00.8:GPU-abc", null],
        ["pci:000:01:00.0", null],
        ["pci:000000000:01:00.0", null],
        ["pci:0000:1:00.0", null],
        ["pci:0000:01:00.0:", null],
        [":0000:01:00.0", null],
        ["pci:0000:0g:00.0", null],
        [null, null],
    ];
    for (const [text, want] of cases) assert.deepEqual(f.parseStableId(text), want, String(text));
});

test("isRunningPhase", () => {
    for (const [p, want] of [["Mining", true], ["starting", true], ["stopped", false], [null, false]]) assert.equal(f.isRunningPhase(p), want);
});

test("numbers stay English under a German system locale", () => {
    const module = fileURLToPath(new URL("../../src/format.js", import.meta.url));
    const script = `import(${JSON.stringify(module)}).then(f => console.log(JSON.stringify([
        new Intl.NumberFormat().resolvedOptions().locale, f.formatCount(1234567), f.formatSpeed(1234.5e12, "TH/s"), f.formatSpeed(12.5e6, "auto")])))`;
    const r = spawnSync(process.execPath, ["-e", script], { env: { ...process.env, LANG: "de_DE.UTF-8", LC_ALL: "de_DE.UTF-8" }, encoding: "utf8" });
    assert.equal(r.status, 0, r.stderr);
    const [locale, count, speed, auto] = JSON.parse(r.stdout);
    assert.match(locale, /^de/);
    assert.deepEqual([count, speed, auto], ["1,234,567", "1,235 TH/s", "12.5 MH/s"]);
});
