// Starting and stopping mining, on every GPU or on one. Everything the flows touch comes from
// one context, so tests run them on recorded fakes:
//   invoke(name, args)          the command bridge (a Promise)
//   notify(text, options)       a notification; success and error forms only
//   translate(text, values)     the text lookup
//   page                        PageState: settings, state, dashboard, pausedGpus
//   hooks                       the GPU power steps, each given the page: reapplyPowerAfterReboot,
//                               openOffsetSession (true when this start set the offset-session
//                               mark), closeOffsetSession
//   renderPhase(state), pollState()
//   defaultPoolUrl              the pool of the default settings
import { errorText } from "../bridge.js";
import { isRunningPhase } from "../format.js";
import { isMinable } from "./model.js";

const success = (ctx, text, values) => ctx.notify(ctx.translate(text, values), { kind: "success" });
const failure = (ctx, text, values) => ctx.notify(ctx.translate(text, values), { kind: "error" });

function minableRows(ctx) {
    return (ctx.page.dashboard?.devices ?? []).filter(isMinable);
}

function savePaused(ctx) {
    return ctx.invoke("ui_save", { patch: { paused_gpus: [...ctx.page.pausedGpus] } });
}

export async function startMining(ctx) {
    const { page } = ctx;
    // Every GPU stopped on its own: Start turns them all back on.
    const rows = minableRows(ctx);
    if (rows.length && rows.every((r) => page.pausedGpus.has(r.id))) {
        for (const r of rows) {
            try {
                await ctx.invoke("set_gpu_paused", { stableId: r.id, paused: false });
            } catch {
                // the service keeps it paused; mining starts on the others
            }
        }
        page.pausedGpus.clear();
        try {
            await ctx.invoke("ui_save", { patch: { paused_gpus: [] } });
        } catch {
            // the file keeps the old list until the next change
        }
    }
    await ctx.hooks.reapplyPowerAfterReboot(page);
    const markedNow = (await ctx.hooks.openOffsetSession(page)) === true;
    const s = page.settings;
    try {
        const reply = await ctx.invoke("daemon_start", {
            wallet: s.wallet,
            worker: s.worker || "default",
            pool: s.pool_url || ctx.defaultPoolUrl,
            targetMode: s.target_mode || "scaled",
        });
        const external = reply?.external === true;
        const state = external ? reply.state : await ctx.invoke("mining_start");
        ctx.renderPhase(state);
        success(ctx, external ? "Mining is running in the other Zolva Miner window with its existing settings." : "Mining started.");
        await ctx.pollState();
    } catch (e) {
        failure(ctx, "Couldn't start mining: {error}", { error: errorText(e) });
        // A mark this start set would read as an unclean end next time.
        if (markedNow) await ctx.hooks.closeOffsetSession(page);
        return;
    }
    if (s.start_minimized) {
        try {
            await ctx.invoke("minimize_to_tray");
            success(ctx, "Zolva Miner is still running in the system tray.");
        } catch (e) {
            failure(ctx, "Could not minimize: {error}", { error: errorText(e) });
        }
    }
}

export async function stopMining(ctx) {
    let reply;
    try {
        reply = await ctx.invoke("daemon_stop");
    } catch (e) {
        failure(ctx, "Couldn't stop mining: {error}", { error: errorText(e) });
        return;
    }
    await ctx.hooks.closeOffsetSession(ctx.page);
    await ctx.pollState();
    success(ctx, reply?.external === true ? "Stop request accepted by the other Zolva Miner window." : "Mining stopped.");
}

// The per-GPU button: start or stop one GPU; the last running GPU stops mining, and a GPU
// started while mining is off starts it.
export async function setGpuRunning(ctx, row, start) {
    const { page } = ctx;
    const gpu = row.label;
    try {
        await ctx.invoke("set_gpu_paused", { stableId: row.id, paused: !start });
        if (start) page.pausedGpus.delete(row.id);
        else page.pausedGpus.add(row.id);
        await savePaused(ctx);
    } catch (e) {
        failure(ctx, "Couldn't change {gpu}: {error}", { gpu, error: errorText(e) });
        return;
    }
    const running = isRunningPhase(page.state?.phase);
    if (start && !running) await startMining(ctx);
    else if (!start && running && minableRows(ctx).every((r) => page.pausedGpus.has(r.id))) await stopMining(ctx);
    else success(ctx, start ? "Mining on {gpu}." : "Stopped mining on {gpu}.", { gpu });
    await ctx.pollState();
}
