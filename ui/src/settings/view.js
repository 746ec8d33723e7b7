// The Settings view on the document: the "Payout and pool" form, the "Developer fee" text and
// the App options. Everything comes from the page context:
//   doc, page (settings, selectedDevice), translate, notify, invoke, hooks
//   poolPresets, poolServers, hashUnits, targetModes, normalise(document)
//   restartTimers(), redraw()   the polls' timers; the dashboard's figures and charts
// Check messages and native errors only ever become text.
import { errorText } from "../bridge.js";
import { checkPoolAddress, validateSettings } from "./checks.js";
import { formPoolChoice, intervalSeconds, poolChoice, settingsFromFields, withAppOptions } from "./form.js";

export const FEE_TEXT = "Zolva Miner has a 1% developer fee. Every so often it mines for the developers for a few minutes, until 1% of the work the pool accepted from you is covered. Rejected and stale shares are not charged.";

const ERROR_LINES = { pool_url: "poolUrlError", wallet: "walletError", worker: "workerError" };

const el = (ctx, id) => ctx.doc.getElementById(id);

function option(ctx, value, text, title) {
    const o = ctx.doc.createElement("option");
    o.value = value;
    o.textContent = text;
    if (title) o.title = title;
    return o;
}

function showModeHint(ctx) {
    const mode = ctx.targetModes.find((m) => m.id === el(ctx, "targetMode")?.value) ?? ctx.targetModes[0];
    const hint = el(ctx, "targetModeHint");
    if (hint) hint.textContent = mode.hint;
}

function clearErrors(ctx) {
    for (const id of Object.values(ERROR_LINES)) {
        const line = el(ctx, id);
        if (line) line.textContent = "";
    }
}

export function showPoolChoice(ctx, poolId, serverId) {
    const { pool, server } = poolChoice(ctx.poolPresets, poolId, serverId);
    const list = el(ctx, "poolPreset");
    if (list) list.value = pool.id;
    const custom = pool.servers.length === 0;
    el(ctx, "poolServerRow").hidden = custom;
    el(ctx, "poolUrlRow").hidden = !custom;
    const servers = el(ctx, "poolServer");
    servers.replaceChildren(...pool.servers.map((s) => option(ctx, s.id, s.label, s.address)));
    if (server) servers.value = server.id;
}

export function fillSettingsForm(ctx) {
    const s = ctx.page.settings;
    const { poolId, serverId } = formPoolChoice(s, ctx.poolPresets, ctx.poolServers);
    showPoolChoice(ctx, poolId, serverId);
    el(ctx, "poolUrl").value = poolId === "custom" ? s.pool_url : "";
    el(ctx, "wallet").value = s.wallet;
    el(ctx, "worker").value = s.worker || "default";
    el(ctx, "targetMode").value = s.target_mode;
    showModeHint(ctx);
    el(ctx, "hashUnit").value = s.hash_unit;
    el(ctx, "statsInterval").value = String(intervalSeconds(s.stats_interval_ms));
    el(ctx, "startMinimized").checked = Boolean(s.start_minimized);
    clearErrors(ctx);
}

export function readSettingsForm(ctx) {
    return settingsFromFields(ctx.page.settings, {
        poolId: el(ctx, "poolPreset").value,
        serverId: el(ctx, "poolServer").value,
        address: el(ctx, "poolUrl").value,
        wallet: el(ctx, "wallet").value,
        worker: el(ctx, "worker").value,
        targetMode: el(ctx, "targetMode").value,
        hashUnit: el(ctx, "hashUnit").value,
        interval: el(ctx, "statsInterval").value,
        startMinimized: el(ctx, "startMinimized").checked,
    }, ctx.poolPresets);
}

export async function saveSettingsForm(ctx) {
    const { page, translate } = ctx;
    const read = readSettingsForm(ctx);
    const { ok, errors } = validateSettings(read, translate);
    clearErrors(ctx);
    if (!ok) {
        for (const [field, id] of Object.entries(ERROR_LINES)) if (errors[field]) el(ctx, id).textContent = errors[field];
        ctx.notify(translate("Fix the fields marked in red, then save again."), { kind: "error", id: "settings" });
        return false;
    }
    const warning = read.pool_url === "" ? "" : checkPoolAddress(read.pool_url, translate).warning ?? "";
    page.settings = read;
    try {
        await ctx.invoke("ui_save", { patch: { settings: read, selected_device: page.selectedDevice } });
    } catch (e) {
        // The new values stay in memory for this session; the polls keep their old period.
        ctx.notify(translate("Could not save settings: {error}", { error: errorText(e) }), { kind: "error", id: "settings" });
        return false;
    }
    page.settings = ctx.normalise({ settings: read });
    fillSettingsForm(ctx);
    ctx.restartTimers();
    ctx.redraw();
    if (warning) ctx.notify(translate("Settings saved. {warning}", { warning }), { kind: "warn", id: "settings" });
    else ctx.notify(translate("Settings saved."), { kind: "success", id: "settings" });
    return true;
}

export async function saveAppOptions(ctx) {
    const { page, translate } = ctx;
    page.settings = withAppOptions(page.settings, readSettingsForm(ctx));
    try {
        await ctx.invoke("ui_save", { patch: { settings: page.settings } });
    } catch (e) {
        ctx.notify(translate("Could not save: {error}", { error: errorText(e) }), { kind: "error", id: "app-options" });
        return false;
    }
    ctx.restartTimers();
    ctx.redraw();
    ctx.notify(translate("Saved."), { kind: "success", id: "app-options" });
    return true;
}

// The option lists, and the form's and App options' handlers.
export function setupSettingsOptions(ctx) {
    const { doc } = ctx;
    const pools = el(ctx, "poolPreset");
    if (!pools) return;
    pools.replaceChildren(...ctx.poolPresets.map((p) => option(ctx, p.id, p.label)));
    el(ctx, "targetMode").replaceChildren(...ctx.targetModes.map((m) => option(ctx, m.id, m.label)));
    el(ctx, "hashUnit").replaceChildren(...ctx.hashUnits.map((u) => option(ctx, u.id, u.label)));
    fillSettingsForm(ctx);
    pools.addEventListener("change", () => {
        showPoolChoice(ctx, pools.value);
        if (pools.value === "custom") el(ctx, "poolUrl").focus();
    });
    el(ctx, "targetMode").addEventListener("change", () => showModeHint(ctx));
    doc.getElementById("settingsForm").addEventListener("submit", (e) => {
        e.preventDefault();
        saveSettingsForm(ctx);
    });
    for (const id of ["hashUnit", "statsInterval", "startMinimized"]) el(ctx, id).addEventListener("change", () => saveAppOptions(ctx));
}

export function setupFeeTexts(ctx) {
    for (const id of ["feeText", "wizardFeeText"]) {
        const p = el(ctx, id);
        if (p) p.textContent = ctx.translate(FEE_TEXT);
    }
}

// "Zolva Miner" and the version, untranslated; nothing without one.
export function showAppVersion(ctx, version) {
    const line = el(ctx, "appVersion");
    if (line) line.textContent = typeof version === "string" && version !== "" ? `Zolva Miner ${version}` : "";
}

export function installSettingsView(ctx) {
    Object.assign(ctx.hooks, {
        setupSettingsOptions: () => setupSettingsOptions(ctx),
        showAppVersion: (version) => showAppVersion(ctx, version),
        setupFeeTexts: () => setupFeeTexts(ctx),
        fillSettingsForm: () => fillSettingsForm(ctx),
    });
}
