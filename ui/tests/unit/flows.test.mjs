import assert from "node:assert/strict";
import { test } from "node:test";

import { setGpuRunning, startMining, stopMining } from "../../src/dashboard/flows.js";

const A = { id: "nvidia:00000000:01:00.0:GPU-a", label: "RTX A", status: "supported" };
const B = { id: "nvidia:00000000:02:00.0:GPU-b", label: "RTX B", status: "experimental" };
const C = { id: "nvidia:00000000:03:00.0:GPU-c", label: "RTX C", status: "unsupported" };
const SETTINGS = { wallet: "zlv1wallet", worker: "", pool_url: "", target_mode: "", start_minimized: false };

// A context whose every effect lands in one log, in order.
function rig({ paused = [], phase = "idle", settings = {}, replies = {}, marks = false } = {}) {
    const log = [];
    const ctx = {
        page: { settings: { ...SETTINGS, ...settings }, state: { phase }, dashboard: { devices: [A, B, C] }, pausedGpus: new Set(paused) },
        translate: (text, values) => (values ? text.replace(/\{(\w+)\}/g, (_, k) => values[k]) : text),
        notify: (text, opts) => log.push(`${opts.kind}: ${text}`),
        invoke: async (name, args) => {
            log.push(args === undefined ? name : `${name} ${JSON.stringify(args)}`);
            const r = replies[name];
            if (r && "error" in r) throw r.error;
            return r && "value" in r ? r.value : { phase: "mining" };
        },
        // The power steps work on the page record itself.
        hooks: {
            reapplyPowerAfterReboot: async (p) => log.push(p === ctx.page ? "reapplyPowerAfterReboot" : "reapplyPowerAfterReboot without the page"),
            openOffsetSession: async (p) => { log.push(p === ctx.page ? "openOffsetSession" : "openOffsetSession without the page"); return marks; },
            closeOffsetSession: async (p) => log.push(p === ctx.page ? "closeOffsetSession" : "closeOffsetSession without the page"),
        },
        renderPhase: (state) => log.push(`renderPhase ${state?.phase}`),
        pollState: async () => log.push("pollState"),
        defaultPoolUrl: "stratum+tcp://pool.invalid:7048",
    };
    return { ctx, log };
}

const START = 'daemon_start {"wallet":"zlv1wallet","worker":"default","pool":"stratum+tcp://pool.invalid:7048","targetMode":"scaled"}';

test("start with every GPU paused: each un-paused in order, saved, then the hooks and the start", async () => {
    const { ctx, log } = rig({ paused: [B.id, A.id] });
    await startMining(ctx);
    assert.deepEqual(log, [
        `set_gpu_paused {"stableId":"${A.id}","paused":false}`,
        `set_gpu_paused {"stableId":"${B.id}","paused":false}`,
        'ui_save {"patch":{"paused_gpus":[]}}',
        "reapplyPowerAfterReboot", "openOffsetSession", START, "mining_start", "renderPhase mining", "success: Mining started.", "pollState",
    ]);
    assert.equal(ctx.page.pausedGpus.size, 0);
});

test("start with one GPU running leaves the paused ones; failures of the un-pausing are ignored", async () => {
    const { ctx, log } = rig({ paused: [A.id], settings: { worker: "rig-7", pool_url: "stratum+tcp://mine.example:3333", target_mode: "direct" } });
    await startMining(ctx);
    assert.deepEqual(log.slice(0, 3), ["reapplyPowerAfterReboot", "openOffsetSession", 'daemon_start {"wallet":"zlv1wallet","worker":"rig-7","pool":"stratum+tcp://mine.example:3333","targetMode":"direct"}']);
    assert.deepEqual([...ctx.page.pausedGpus], [A.id]);
    const failing = rig({ paused: [A.id, B.id], replies: { set_gpu_paused: { error: "x" }, ui_save: { error: "y" } } });
    await startMining(failing.ctx);
    assert.ok(failing.log.includes("success: Mining started."));
});

test("an external start sends no mining_start", async () => {
    const { ctx, log } = rig({ replies: { daemon_start: { value: { running: true, external: true, state: { phase: "mining" } } } } });
    await startMining(ctx);
    assert.deepEqual(log.slice(2), [START, "renderPhase mining", "success: Mining is running in the other Zolva Miner window with its existing settings.", "pollState"]);
});

test("start_minimized: both outcomes of minimize_to_tray", async () => {
    const ok = rig({ settings: { start_minimized: true }, replies: { minimize_to_tray: { value: null } } });
    await startMining(ok.ctx);
    assert.deepEqual(ok.log.slice(-2), ["minimize_to_tray", "success: Zolva Miner is still running in the system tray."]);
    const bad = rig({ settings: { start_minimized: true }, replies: { minimize_to_tray: { error: "no tray" } } });
    await startMining(bad.ctx);
    assert.deepEqual(bad.log.slice(-2), ["minimize_to_tray", "error: Could not minimize: no tray"]);
});

test("a failing start: its text, and the offset session closed only when this start marked it", async () => {
    const cases = [
        { fail: "daemon_start", marks: true, closes: true },
        { fail: "daemon_start", marks: false, closes: false },
        { fail: "mining_start", marks: true, closes: true },
    ];
    for (const c of cases) {
        const { ctx, log } = rig({ marks: c.marks, settings: { start_minimized: true }, replies: { [c.fail]: { error: `<b>${c.fail} failed</b>` } } });
        await startMining(ctx);
        const at = log.indexOf(`error: Couldn't start mining: <b>${c.fail} failed</b>`);
        assert.ok(at > 0, JSON.stringify(log));
        assert.deepEqual(log.slice(at + 1), c.closes ? ["closeOffsetSession"] : [], JSON.stringify(c));
        assert.ok(!log.includes("minimize_to_tray"));
    }
});

test("stop, external stop and a failing stop", async () => {
    const local = rig({ phase: "mining", replies: { daemon_stop: { value: { stopped: true } } } });
    await stopMining(local.ctx);
    assert.deepEqual(local.log, ["daemon_stop", "closeOffsetSession", "pollState", "success: Mining stopped."]);
    const external = rig({ phase: "mining", replies: { daemon_stop: { value: { external: true } } } });
    await stopMining(external.ctx);
    assert.equal(external.log.at(-1), "success: Stop request accepted by the other Zolva Miner window.");
    const failing = rig({ phase: "mining", replies: { daemon_stop: { error: "busy" } } });
    await stopMining(failing.ctx);
    assert.deepEqual(failing.log, ["daemon_stop", "error: Couldn't stop mining: busy"]);
});

test("one GPU: stop and start, the last running GPU stops mining, a start while idle starts mining", async () => {
    const cases = [
        { name: "stop one of two while mining", phase: "mining", paused: [], row: A, start: false, tail: ["success: Stopped mining on RTX A.", "pollState"] },
        { name: "start one while mining", phase: "mining", paused: [A.id], row: A, start: true, tail: ["success: Mining on RTX A.", "pollState"] },
        { name: "stop the last running", phase: "mining", paused: [B.id], row: A, start: false, tail: ["daemon_stop", "closeOffsetSession", "pollState", "success: Mining stopped.", "pollState"] },
        { name: "stop while idle", phase: "idle", paused: [B.id], row: A, start: false, tail: ["success: Stopped mining on RTX A.", "pollState"] },
    ];
    for (const c of cases) {
        const { ctx, log } = rig({ phase: c.phase, paused: c.paused });
        await setGpuRunning(ctx, c.row, c.start);
        assert.equal(log[0], `set_gpu_paused {"stableId":"${c.row.id}","paused":${!c.start}}`, c.name);
        const saved = JSON.parse(log[1].slice("ui_save ".length)).patch.paused_gpus;
        assert.deepEqual(saved.sort(), [...ctx.page.pausedGpus].sort(), c.name);
        assert.deepEqual(log.slice(2), c.tail, c.name);
    }
    const idle = rig({ phase: "idle", paused: [A.id, B.id] });
    await setGpuRunning(idle.ctx, A, true);
    assert.deepEqual([...idle.ctx.page.pausedGpus], [B.id], "the other stays paused");
    assert.ok(idle.log.includes(START) && idle.log.includes("mining_start"));
    for (const fail of ["set_gpu_paused", "ui_save"]) {
        const { ctx, log } = rig({ phase: "mining", replies: { [fail]: { error: "nope" } } });
        await setGpuRunning(ctx, A, false);
        assert.equal(log.at(-1), "error: Couldn't change RTX A: nope", fail);
    }
});
