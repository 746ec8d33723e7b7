import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";

import { buildDashboardModel, deviceStatusText, reasonText, shortPoolName } from "../../src/dashboard/model.js";
import { connectionText, devicesCountText, efficiencyText, feeRows, lostSharesText, rejectRateText, splitEfficiency } from "../../src/dashboard/figures.js";
import { parseMetrics } from "../../src/feed.js";

const fixture = (name) => readFileSync(new URL(`../fixtures/${name}`, import.meta.url), "utf8");
const STATE = JSON.parse(fixture("state.json"));
const CATALOG = JSON.parse(fixture("devices.json"));
const TELEMETRY = JSON.parse(fixture("telemetry.json"));
const METRICS = parseMetrics(fixture("metrics.txt"));
const CLOCK = { miningSince: 0, lastAcceptedAt: 0, accepted: 17, jobKey: "id:7f3a", jobChangedAt: 0 };
const clone = (v) => JSON.parse(JSON.stringify(v));
const model = (over = {}) => {
    const o = { state: STATE, catalog: CATALOG, telemetry: TELEMETRY, metrics: METRICS, clock: CLOCK, now: 10_000, logs: [], ...over };
    return buildDashboardModel(o.state, o.catalog, o.telemetry, o.metrics, o.clock, o.now, o.logs);
};

test("rows from the fixtures: catalog order, telemetry by uuid inside the stable id, miner rows override", () => {
    const m = model();
    assert.deepEqual(m.devices.map((r) => [r.id, r.label, r.status, r.online, r.mining, r.paused]), [
        ["nvidia:00000000:01:00.0:GPU-5f1c2a9e-0001", "NVIDIA GeForce RTX 5090", "supported", true, true, false],
        ["nvidia:00000000:02:00.0:GPU-5f1c2a9e-0002", "NVIDIA GeForce RTX 5080", "supported", true, true, false],
        ["nvidia:00000000:03:00.0:GPU-5f1c2a9e-0003", "NVIDIA GeForce RTX 3060", "unsupported", true, false, false],
    ]);
    const [a, b, c] = m.devices;
    assert.deepEqual([a.hashrate, a.accepted, a.rejected, a.temperature_c, a.memory_temperature_c, a.power_w], [4.2e12, 11, 0, 64, 78.125, 412.3]);
    assert.deepEqual([b.temperature_c, b.fan_percent, b.power_w, b.accepted, b.rejected], [null, null, 251, 6, 1]);
    assert.deepEqual([c.reason, c.hashrate, c.temperature_c], ["arch-not-built", 0, 41]);
    const t = m.aggregate;
    assert.equal(t.hashrate, 6.8e12);
    assert.ok(Math.abs(t.power - 680.5) < 1e-9);
    assert.deepEqual([t.maxTemperature, t.maxMemoryTemperature, t.deviceCount, t.onlineCount, t.poolConnected, t.height], [64, 78.125, 3, 3, true, 18234]);
    assert.equal(t.avgUtilization, (99 + 97 + 0) / 3);
    assert.equal(t.efficiency, 6.8e12 / t.power);
    assert.deepEqual([t.jobAgeSeconds, t.uptimeSeconds, t.poolEndpoint], [10, 10, "stratum+tcp://pool.invalid:7048"]);
    assert.deepEqual(m.shares, { accepted: 17, rejected: 1, stale: 1, duplicate: 0, pending: 1, notSent: 0, unanswered: 0 });
    assert.deepEqual(m.warnings, []);
});

test("the match fallbacks", () => {
    const dev = (over) => ({ stable_id: "nvidia:00000000:05:00.0:GPU-aaaa", display_label: "Card", model: "Card", status: "supported", ...over });
    const cases = [
        { name: "uuid equal", catalog: [dev({ stable_id: "x", uuid: "GPU-q" })], telemetry: [{ uuid: "GPU-q", name: "other", power_w: 1 }], power: 1 },
        { name: "bdf", catalog: [dev({ bdf: "0000:05:00.0" })], telemetry: [{ uuid: "GPU-zz", bdf: "0000:05:00.0", name: "other", power_w: 2 }], power: 2 },
        { name: "pci_bdf", catalog: [dev({ pci_bdf: "0000:05:00.0" })], telemetry: [{ bdf: "0000:05:00.0", power_w: 3 }], power: 3 },
        { name: "name, trimmed and in any case", catalog: [dev({ stable_id: "s" })], telemetry: [{ uuid: "GPU-zz", name: "  CARD ", power_w: 4 }], power: 4 },
        { name: "empty names never match", catalog: [dev({ stable_id: "s", display_label: "", model: "" })], telemetry: [{ name: "", power_w: 5 }], power: null },
    ];
    for (const c of cases) {
        const m = model({ state: {}, catalog: { devices: c.catalog }, telemetry: { available: true, devices: c.telemetry }, metrics: [] });
        assert.equal(m.devices[0].power_w, c.power, c.name);
        assert.equal(m.devices.length, c.power === null ? 2 : 1, `${c.name}: rows`);
    }
});

test("metrics: by label, by model, then gpu:{pack_id}:{index}", () => {
    const catalog = { devices: [
        { stable_id: "a", display_label: "A", model: "MA", pack_id: "p1", status: "supported" },
        { stable_id: "b", display_label: "B", model: "MB", pack_id: "p1", status: "supported", accepted: 4 },
    ] };
    const metrics = parseMetrics([
        'zlvminer_device_hashrate{device="ma"} 10',
        'zlvminer_device_hashrate{device="gpu:p1:1"} 20',
        'zlvminer_device_shares_total{device="gpu:p1:1",result="stale"} 2',
        'zlvminer_device_hashrate{device="orphan"} 30',
        'zlvminer_device_temperature_celsius{device="orphan"} 55',
    ].join("\n"));
    const m = model({ state: {}, catalog, telemetry: null, metrics });
    assert.deepEqual(m.devices.map((r) => [r.id, r.hashrate, r.stale, r.accepted, r.online]), [
        ["a", 10, 0, 0, false], ["b", 20, 2, 4, false], ["metrics:orphan", 30, 0, 0, null],
    ]);
    assert.equal(m.devices[2].temperature_c, 55);
});

test("telemetry-only rows, availability and the state's own catalog", () => {
    const onlyTelemetry = model({ state: {}, catalog: { devices: [] }, telemetry: [{ uuid: "GPU-9", name: "Loose card", temperature_c: 50 }], metrics: [] });
    assert.deepEqual(onlyTelemetry.devices.map((r) => [r.id, r.status, r.online, deviceStatusText(r, false, false)]), [["GPU-9", "unknown", true, "Monitoring only"]]);
    const offline = model({ telemetry: { available: false, reason: "telemetry bridge unavailable" } });
    assert.deepEqual(offline.devices.map((r) => r.online), [null, null, null]);
    assert.equal(deviceStatusText({ ...offline.devices[0], mining: false }, false, false), "Ready");
    const noReply = model({ telemetry: { available: true, devices: [] } });
    assert.equal(deviceStatusText(noReply.devices[0], false, false), "No readings");
    const fromState = model({ catalog: null });
    assert.equal(fromState.devices.length, 3);
});

test("paused devices and the state's warnings list", () => {
    const state = clone(STATE);
    state.paused_devices = ["nvidia:00000000:02:00.0:GPU-5f1c2a9e-0002"];
    const m = model({ state });
    assert.deepEqual(m.devices.map((r) => r.paused), [false, true, false]);
});

test("deviceStatusText", () => {
    const row = (over) => ({ status: "supported", paused: false, mining: false, online: true, ...over });
    const cases = [
        [row({ paused: true }), true, true, "Stopped"],
        [row({ mining: true }), true, true, "Mining"],
        [row({ mining: true }), true, false, "Waiting for pool"],
        [row({}), true, true, "Starting"],
        [row({ online: false }), false, true, "No readings"],
        [row({ online: null }), false, true, "Ready"],
        [row({ status: "experimental" }), false, true, "Ready (untested model)"],
        [row({ status: "unknown" }), true, true, "Monitoring only"],
        [row({ status: "unknown", online: null }), true, true, "Unknown"],
        [row({ status: "unsupported" }), true, true, "Not supported"],
    ];
    for (const [r, running, pool, want] of cases) assert.equal(deviceStatusText(r, running, pool), want, JSON.stringify([r, running, pool]));
});

test("unsupported reasons", () => {
    assert.equal(reasonText("driver-too-old"), "the NVIDIA driver is too old; update it from nvidia.com");
    assert.equal(reasonText("arch-not-built"), "this GPU model is not supported yet");
    assert.equal(reasonText("weird"), "not supported (weird)");
    assert.equal(reasonText(null), "this GPU is not supported by this version of Zolva Miner");
});

test("shortPoolName", () => {
    const servers = [{ address: "stratum+tcp://pool.invalid:7048", label: "Pool A Global" }, { address: "", label: "Another pool" }];
    const cases = [
        ["stratum+tcp://pool.invalid:7048", "Pool A Global"],
        ["  stratum+tcp://pool.invalid:7048 ", "Pool A Global"],
        ["STRATUM+TCP://host:7048", "host"],
        ["stratum+ssl://eu.example.org:443", "eu.example.org"],
        [":7048", ":7048"],
        ["host.only", "host.only"],
        ["", ""],
        [null, ""],
    ];
    for (const [address, want] of cases) assert.equal(shortPoolName(address, servers), want, String(address));
});

const warningIds = (m) => m.warnings.map((w) => `${w.severity}:${w.id}`);

test("warnings over time: connecting, can't reach the pool, no accepted shares", () => {
    const state = clone(STATE);
    state.pool.connected = false;
    const at = (now, clock = {}) => model({ state, now, clock: { ...CLOCK, miningSince: 0, lastAcceptedAt: null, accepted: 0, ...clock } });
    assert.deepEqual(warningIds(at(14_999)), ["info:pool-disconnected"]);
    assert.equal(at(14_999).warnings[0].title, "Connecting to the pool");
    const late = at(15_000).warnings[0];
    assert.deepEqual([late.severity, late.title], ["warn", "Can't reach the pool"]);
    assert.match(late.text, /^The pool \(pool\.invalid\) hasn't accepted the login yet/);
    const noEndpoint = clone(state);
    noEndpoint.pool.endpoint = "";
    assert.match(model({ state: noEndpoint, now: 20_000 }).warnings[0].text, /^The pool hasn't accepted/);
    // 300 s without an accepted share: none since the start, or none since the last one.
    assert.ok(warningIds(at(300_000)).includes("warn:no-accepted-shares"));
    assert.ok(!warningIds(at(299_999)).includes("warn:no-accepted-shares"));
    assert.ok(!warningIds(at(400_000, { accepted: 3, lastAcceptedAt: 100_001 })).includes("warn:no-accepted-shares"));
    assert.ok(warningIds(at(400_000, { accepted: 3, lastAcceptedAt: 100_000 })).includes("warn:no-accepted-shares"));
    const idle = clone(state);
    idle.phase = "idle";
    assert.deepEqual(model({ state: idle, now: 400_000 }).warnings, []);
});

test("the verifier and fee warnings, by object and by text; the daemon notices", () => {
    const cases = [
        { name: "verifier object", state: { verifier: { available: false } }, want: ["error:verifier-unavailable"] },
        { name: "official verifier: missing", logs: ["[1] official verifier: missing"], want: ["error:verifier-unavailable"] },
        { name: "Verifier DISABLED", logs: ["Verifier DISABLED"], want: ["error:verifier-unavailable"] },
        { name: "zk-pow verifier failed", logs: ["zk-pow verifier failed"], want: ["error:verifier-unavailable"] },
        { name: "failed to start verifier", logs: ["failed to start verifier"], want: [] },
        { name: "verifier and failed on two lines", logs: ["verifier ok", "failed"], want: [] },
        { name: "fee aborted count", state: { fee: { available: true, aborted: 1 } }, want: ["warn:fee-aborted"] },
        { name: "fee aborted while unavailable", state: { fee: { available: false, aborted: 1 } }, want: [] },
        { name: "fee text", logs: ["fee window aborted: no work"], want: ["warn:fee-aborted"] },
        { name: "fee invalid wallet", warnings: ["dev fee: invalid wallet"], want: ["warn:fee-aborted"] },
        { name: "a notice", warnings: ["GPU 1 throttles", ""], want: ["info:daemon:GPU 1 throttles"] },
        { name: "verifier notice under the warning", warnings: ["verifier unavailable: load failed"], want: ["error:verifier-unavailable"] },
        { name: "fee notice under the warning", warnings: ["fee abort"], want: ["warn:fee-aborted"] },
        { name: "severity order", warnings: ["note"], state: { verifier: { available: false } }, logs: ["fee abort"], want: ["error:verifier-unavailable", "warn:fee-aborted", "info:daemon:note"] },
    ];
    for (const c of cases) {
        const state = { ...clone(STATE), ...(c.state ?? {}), warnings: c.warnings ?? [] };
        assert.deepEqual(warningIds(model({ state, logs: c.logs ?? [] })), c.want, c.name);
    }
    const connecting = { ...clone(STATE), pool: { connected: false, endpoint: "" }, warnings: ["accept your login", "another"] };
    assert.deepEqual(warningIds(model({ state: connecting, clock: { ...CLOCK, miningSince: 9000 } })), ["info:pool-disconnected", "info:daemon:another"], "a text a warning above holds");
    const long = "x".repeat(60);
    assert.equal(model({ state: { ...clone(STATE), warnings: [long] } }).warnings[0].id, `daemon:${"x".repeat(48)}`);
});

test("no usable GPU", () => {
    const cases = [
        { catalog: { devices: [{ stable_id: "a", status: "unsupported", unsupported_reason: "driver-too-old" }] }, text: "Zolva Miner can't mine on this computer's GPU: the NVIDIA driver is too old; update it from nvidia.com." },
        { catalog: { catalog_status: "unavailable", devices: [], detail: "nvml missing" }, text: "Zolva Miner couldn't detect your GPUs (nvml missing). Make sure the NVIDIA driver is installed." },
        { catalog: { catalog_status: "unavailable", devices: [] }, text: "Zolva Miner couldn't detect your GPUs (unknown reason). Make sure the NVIDIA driver is installed." },
        { catalog: { catalog_status: "ready", devices: [] }, text: null },
    ];
    for (const c of cases) {
        const w = model({ state: {}, catalog: c.catalog, telemetry: null, metrics: [] }).warnings.find((x) => x.id === "unsupported-gpu");
        assert.equal(w?.text ?? null, c.text);
    }
});

test("figures", () => {
    const shares = (over) => ({ accepted: 0, rejected: 0, stale: 0, duplicate: 0, pending: 0, notSent: 0, unanswered: 0, ...over });
    const rates = [
        [shares({ accepted: 100, rejected: 2, stale: 1 }), "2.9%"],
        [shares({ accepted: 10, rejected: 5 }), "33%"],
        [shares({ accepted: 90, duplicate: 10 }), "10%"],
        [shares({}), "N/A"],
        [shares({ accepted: 5 }), "0.0%"],
    ];
    for (const [s, want] of rates) assert.equal(rejectRateText(s), want, JSON.stringify(s));
    assert.equal(lostSharesText(shares({})), "None lost before the pool");
    assert.equal(lostSharesText(shares({ notSent: 1200, unanswered: 3 })), "1,203 lost before the pool");
    assert.equal(devicesCountText({ deviceCount: 0, onlineCount: 0 }), "");
    assert.equal(devicesCountText({ deviceCount: 3, onlineCount: 2 }), "2 of 3 reporting");
    assert.equal(devicesCountText({ deviceCount: 3, onlineCount: 0 }), "3 found");
});

test("the efficiency's unit part", () => {
    assert.equal(efficiencyText(1.5e9, "TH/s"), "0.0015 TH/s per W");
    assert.equal(efficiencyText(0, "TH/s"), "N/A");
    assert.deepEqual(splitEfficiency("0.0015 TH/s per W"), { plain: "0.0015 TH/s", unit: " per W" });
    assert.equal(splitEfficiency("N/A"), null);
    assert.equal(splitEfficiency(" per W"), null);
    const zh = (text, v) => (text === "{speed} per W" ? `${v.speed}/瓦` : text);
    assert.deepEqual(splitEfficiency(efficiencyText(2e9, "GH/s", zh), zh), { plain: "2.00 GH/s", unit: "/瓦" });
});

test("the fee rows: the waiver, the deficit and the raw ledger sentence", () => {
    const agg = (over) => ({ feeRatio: 0, feeDeficit: 0, feeTotalWork: 0, feeActive: false, ...over });
    const waiver = "No fee is taken on this computer: your payout wallet is the developer wallet.";
    assert.deepEqual(feeRows(agg({ feeRatio: 0.5, feeActive: true, feeDeficit: 9 }), "zlv1dev", "zlv1dev"), {
        ratio: "Not charged", deficit: "Nothing", active: "No", extra: { ratio: waiver, deficit: waiver, active: waiver },
    });
    const cases = [
        [agg({ feeRatio: 0.0037 }), "0.37%", "Nothing", "No", ""],
        [agg({ feeDeficit: 25, feeTotalWork: 1000, feeActive: true }), "0.00%", "2.50% of your work", "Yes", "Raw ledger value: 25 work units."],
        [agg({ feeDeficit: 12345 }), "0.00%", "A little", "No", "Raw ledger value: 12,345 work units."],
        [agg({ feeDeficit: -4 }), "0.00%", "Nothing", "No", "Raw ledger value: -4 work units."],
    ];
    for (const [a, ratio, deficit, active, extra] of cases) {
        const r = feeRows(a, "", "");
        assert.deepEqual([r.ratio, r.deficit, r.active, r.extra.deficit, r.extra.ratio, r.extra.active], [ratio, deficit, active, extra, "", ""], JSON.stringify(a));
    }
});

test("the connection line", () => {
    const cases = [
        [{ phase: "mining", pool: { connected: true } }, true, "Pool A", "Connected to Pool A."],
        [{ phase: "mining", pool: { connected: false } }, true, "Pool A", "Connecting to Pool A…"],
        [{ phase: "starting", pool: {} }, true, "", "Connecting to your pool…"],
        [{ phase: "idle", pool: { connected: true } }, true, "Pool A", "Ready. Press Start mining to begin."],
        [{ phase: "stopped" }, false, "", "Add your wallet address in Settings to start."],
    ];
    for (const [state, wallet, pool, want] of cases) assert.equal(connectionText(state, wallet, pool), want);
});
