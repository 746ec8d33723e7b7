// The "Power and clocks" panel of the Settings view and the power steps around the start and
// stop of mining. The page's frame installs it into the hooks with its document, `translate` and
// `notify`; every function takes the page's state record, so a test can drive one of its own.
import { errorText, invokeCommand } from "./bridge.js";
import { isRunningPhase, parseStableId } from "./format.js";
import {
    allOk, deviceRequest, hasOffset, normalisePowerProfile, offsetLabel, outcomeText, powerCardModel,
    powerLimitLabel, profileHasOffset, reapplyPlan,
} from "./power.js";
import { tuneMinerKey } from "./tune.js";

const ctx = { doc: null, translate: (t) => t, notify: () => undefined, renderTuneBlock: () => {} };
const tr = (text, values) => ctx.translate(text, values);
const $ = (id) => ctx.doc?.getElementById(id) ?? null;
const NOTE_ID = "gpu-power";

export function configurePowerView({ doc, translate, notify, renderTuneBlock }) {
    ctx.doc = doc;
    if (translate) ctx.translate = translate;
    if (notify) ctx.notify = notify;
    if (renderTuneBlock) ctx.renderTuneBlock = renderTuneBlock;
}

export async function savePowerProfile(page) {
    try {
        await invokeCommand("ui_save", { patch: { gpu_power: page.gpuPower.profile } });
    } catch (e) {
        ctx.notify(tr("Could not save GPU power settings: {error}", { error: errorText(e) }), { kind: "error" });
    }
}

export async function loadPowerState(page) {
    if (page.gpuPower.busy) return;
    try {
        page.gpuPower.state = await invokeCommand("gpu_power_state");
    } catch (e) {
        page.gpuPower.state = { available: false, reason: errorText(e), devices: [] };
    }
    renderPowerCards(page);
}

const stateDevices = (state) => (state?.available === true && Array.isArray(state.devices) ? state.devices : []);

function setButtons(page) {
    const none = stateDevices(page.gpuPower.state).length === 0;
    for (const id of ["powerApply", "powerRestore"]) {
        const b = $(id);
        if (b) b.disabled = none || page.gpuPower.busy;
    }
}

function el(tag, props = {}, ...children) {
    const e = ctx.doc.createElement(tag);
    for (const [k, v] of Object.entries(props)) {
        if (k === "class") e.className = v;
        else if (k === "text") e.textContent = v;
        else if (k === "dataset") Object.assign(e.dataset, v);
        else e[k] = v;
    }
    e.append(...children);
    return e;
}

function slider(cls, min, max, step, value, disabled) {
    const input = el("input", { type: "range", class: cls, min: String(min ?? 0), max: String(max ?? 0), step: String(step) });
    input.value = String(value ?? min ?? 0);
    input.disabled = disabled;
    return input;
}

// The caption's bus address, when the device catalog knows this GPU.
function busOf(page, uuid) {
    const key = tuneMinerKey(page.catalog, uuid);
    return key ? parseStableId(key) : null;
}

function powerCard(page, state, saved) {
    const m = powerCardModel(state, saved, ctx.translate);
    const legend = el("legend", {}, el("span", { class: "power-name", text: m.name }));
    const bus = busOf(page, m.uuid);
    if (bus) {
        legend.append(" ", el("span", {
            class: "power-bus",
            text: tr("Bus {bus}", { bus: bus.bus }),
            dataset: { tip: `${tr("PCI bus address {address}", { address: bus.full })}\nUUID ${m.uuid}` },
        }));
    }
    const card = el("fieldset", { class: "power-card", dataset: { uuid: m.uuid } }, legend, el("p", { class: "power-status subtle", text: m.status }));

    const limit = slider("power-limit", m.power.min, m.power.max, 5, m.power.value, !m.power.adjustable);
    const limitLabel = el("div", { class: "power-value", text: m.power.label });
    if (m.power.adjustable) limit.addEventListener("input", () => { limitLabel.textContent = powerLimitLabel(limit.value, m.power.defaultW, ctx.translate); });
    card.append(el("label", { class: "power-row" }, el("span", { text: tr("Power limit") }), limit), limitLabel);

    const memory = slider("power-memory", 0, m.memory.steps.length - 1, 1, m.memory.selected, !m.memory.available);
    const memoryLabel = el("div", { class: "power-value", text: m.memory.steps[m.memory.selected].label });
    memory.addEventListener("input", () => { memoryLabel.textContent = m.memory.steps[Number(memory.value)]?.label ?? ""; });
    card.append(el("label", { class: "power-row" }, el("span", { text: tr("Memory speed") }), memory), memoryLabel,
        el("p", { class: "hint subtle", text: m.memory.available
            ? tr("Lower memory speeds save a little power and heat but slow mining down. Leave this at the top unless you are fine-tuning, and compare the speed afterwards.")
            : tr("This GPU doesn't allow changing its memory speed.") }));
    card.memorySteps = m.memory.steps;

    if (m.core.available) {
        const box = el("input", { type: "checkbox", class: "power-core-on", checked: m.core.on });
        const core = slider("power-core", m.core.min, m.core.max, 15, m.core.value, !m.core.on);
        const coreLabel = el("div", { class: "power-value", text: tr("{value} MHz", { value: core.value }) });
        core.addEventListener("input", () => { coreLabel.textContent = tr("{value} MHz", { value: core.value }); });
        card.append(el("label", { class: "power-check" }, box, ` ${tr("Limit the core speed (saves more power than the power limit alone)")}`),
            el("label", { class: "power-row" }, el("span", { text: tr("Highest core speed") }), core), coreLabel);
        let offset = null;
        if (m.core.offset.available) {
            offset = slider("power-offset", 0, m.core.offset.max, 5, m.core.offset.value, !m.core.on);
            const offsetText = el("div", { class: "power-value", text: offsetLabel(offset.value, ctx.translate) });
            offset.addEventListener("input", () => { offsetText.textContent = offsetLabel(offset.value, ctx.translate); });
            card.append(el("label", { class: "power-row" }, el("span", { text: tr("Core offset") }), offset), offsetText,
                el("p", { class: "hint subtle", text: tr("Lowers the voltage: the GPU reaches the speed above at a lower voltage and uses less power. Too much makes it crash or compute wrong results, and the safe amount is different for every card, so use the test below rather than copying someone else's number. Needs the core speed limit on.") }));
        }
        box.addEventListener("change", () => {
            core.disabled = !box.checked;
            if (offset) offset.disabled = !box.checked;
        });
        const block = el("div", { class: "tune-block", dataset: { uuid: m.uuid, offset: m.core.offset.available ? "1" : "0" } });
        card.append(block);
    }
    return card;
}

export function renderPowerCards(page) {
    const box = $("powerAutoApply");
    if (box) box.checked = page.gpuPower.profile.auto_apply;
    const cards = $("powerCards");
    if (!cards) return;
    const state = page.gpuPower.state;
    const devices = stateDevices(state);
    setButtons(page);
    if (devices.length === 0) {
        const reason = state && typeof state.reason === "string" && state.reason !== "" ? state.reason : null;
        cards.replaceChildren(el("p", { class: "power-hint hint", text: reason === null
            ? tr("No NVIDIA GPU was found.")
            : tr("Power controls need an NVIDIA GPU and driver ({reason}).", { reason }) }));
        return;
    }
    cards.replaceChildren(...devices.map((d) => powerCard(page, d, page.gpuPower.profile.devices[d?.uuid])));
    for (const block of cards.querySelectorAll(".tune-block")) ctx.renderTuneBlock(block, page);
}

export function collectPowerRequests() {
    const cards = $("powerCards");
    if (!cards) return [];
    return [...cards.querySelectorAll(".power-card")].map((card) => {
        const q = (cls) => card.querySelector(`.${cls}`);
        const value = (input) => (input && !input.disabled ? input.value : null);
        const memory = q("power-memory");
        const step = memory && !memory.disabled ? card.memorySteps?.[Number(memory.value)] : null;
        return deviceRequest(card.dataset.uuid, {
            power_limit_w: value(q("power-limit")),
            memory_clock_mhz: step ? step.value : null,
            core_clock_cap_mhz: q("power-core-on")?.checked ? q("power-core")?.value : null,
            core_offset_mhz: value(q("power-offset")),
        });
    });
}

function names(page) {
    return new Map(stateDevices(page.gpuPower.state).map((d) => [d?.uuid, d?.name]));
}

// The one call of "gpu_power_apply"; the panel keeps it to one at a time.
export async function applyPowerRequests(page, requests) {
    page.gpuPower.busy = true;
    setButtons(page);
    ctx.notify(tr("Waiting for administrator permission…"), { kind: "info", sticky: true, id: NOTE_ID });
    try {
        const reply = await invokeCommand("gpu_power_apply", { requests });
        const outcomes = Array.isArray(reply?.outcomes) ? reply.outcomes : [];
        const ok = allOk(outcomes);
        ctx.notify(outcomeText(outcomes, names(page), ctx.translate), { kind: ok ? "success" : "error", id: NOTE_ID });
        return { ok, boot: reply?.boot ?? null };
    } catch (e) {
        ctx.notify(errorText(e), { kind: "error", id: NOTE_ID });
        return { ok: false, boot: null };
    } finally {
        page.gpuPower.busy = false;
        setButtons(page);
    }
}

const tuneRunning = (page) => page.gpuTune?.status?.state === "running";

export async function applyPowerSettings(page) {
    if (tuneRunning(page)) {
        ctx.notify(tr("Wait for the efficiency test to finish, or stop it, before changing settings."), { kind: "error" });
        return;
    }
    const requests = collectPowerRequests();
    if (requests.length === 0) return;
    const { ok, boot } = await applyPowerRequests(page, requests);
    if (boot !== null) {
        const profile = page.gpuPower.profile;
        profile.devices = Object.fromEntries(requests.map((r) => [r.uuid, r]));
        profile.applied_boot = boot;
        profile.offset_session_open = requests.some(hasOffset) && isRunningPhase(page.state?.phase);
        await savePowerProfile(page);
    }
    if (ok) ctx.notify(tr("Power settings applied."), { kind: "success" });
    await loadPowerState(page);
}

export async function restorePowerDefaults(page) {
    const requests = stateDevices(page.gpuPower.state).map((d) => deviceRequest(d?.uuid));
    if (requests.length === 0) return;
    const { ok, boot } = await applyPowerRequests(page, requests);
    if (boot !== null) {
        const profile = page.gpuPower.profile;
        profile.devices = {};
        profile.applied_boot = null;
        profile.offset_session_open = false;
        await savePowerProfile(page);
    }
    if (ok) ctx.notify(tr("Power settings are back to the GPU's defaults."), { kind: "success" });
    await loadPowerState(page);
}

// Before "daemon_start": the saved settings again when Windows restarted since they were applied.
export async function reapplyPowerAfterReboot(page) {
    const profile = page.gpuPower.profile;
    if (!profile.auto_apply || Object.keys(profile.devices).length === 0) return;
    let state;
    try {
        state = await invokeCommand("gpu_power_state");
    } catch {
        return;
    }
    page.gpuPower.state = state;
    const plan = reapplyPlan(profile, state);
    if (!plan) return;
    if (plan.dropOffsets) {
        for (const [uuid, r] of Object.entries(profile.devices)) profile.devices[uuid] = deviceRequest(uuid, { ...r, core_offset_mhz: null });
        profile.offset_session_open = false;
        await savePowerProfile(page);
    }
    if (plan.requests.length === 0) return;
    const { ok, boot } = await applyPowerRequests(page, plan.requests);
    if (boot !== null) {
        profile.applied_boot = boot;
        await savePowerProfile(page);
    }
    if (plan.dropOffsets) {
        ctx.notify(tr("Mining didn't stop cleanly last time, so your core offset was turned off. Check it before turning it back on in Settings."), { kind: "error" });
    } else if (ok) {
        ctx.notify(tr("Your power settings were applied again."), { kind: "success" });
    } else {
        ctx.notify(tr("Your power settings weren't applied, so mining uses the GPU's current settings."), { kind: "error" });
    }
}

// After the step above. True when this call set the mark, so that a start that then fails can
// take it back with closeOffsetSession; a mark left from an unclean stop is only reported.
export async function openOffsetSession(page) {
    const profile = page.gpuPower.profile;
    if (!profileHasOffset(profile)) return false;
    if (profile.offset_session_open) {
        ctx.notify(tr("Mining didn't stop cleanly last time while a core offset was on. If it happens again, lower the offset."), { kind: "error" });
        return false;
    }
    profile.offset_session_open = true;
    await savePowerProfile(page);
    return true;
}

export async function closeOffsetSession(page) {
    const profile = page.gpuPower.profile;
    if (!profile.offset_session_open) return;
    profile.offset_session_open = false;
    await savePowerProfile(page);
}

export function setupPowerControls(page) {
    $("powerApply")?.addEventListener("click", () => applyPowerSettings(page));
    $("powerRestore")?.addEventListener("click", () => restorePowerDefaults(page));
    $("powerAutoApply")?.addEventListener("change", (e) => {
        page.gpuPower.profile.auto_apply = e.target.checked;
        savePowerProfile(page);
    });
    renderPowerCards(page);
}

// The panel's entries among the page's hooks.
export function installPowerView(hooks, context) {
    configurePowerView({ ...context, renderTuneBlock: (block, page) => hooks.renderTuneBlock?.(block, page) });
    Object.assign(hooks, {
        normalisePowerProfile,
        setupPowerControls,
        loadPowerState,
        renderPowerCards,
        applyPowerSettings,
        restorePowerDefaults,
        reapplyPowerAfterReboot,
        openOffsetSession,
        closeOffsetSession,
    });
}
