// The GPU power panel's rules without the DOM: the saved profile, the requests the page sends,
// the model each card is drawn from, and the texts of an apply. `translate` comes in as an
// argument, so the tests run them in English.
import { NA, formatWatts } from "./format.js";
import { english } from "./i18n.js";

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

// A lenient number: missing, empty, or not a number or numeric text counts as absent (null).
export function readNumber(value) {
    if (typeof value === "number") return Number.isFinite(value) ? value : null;
    if (typeof value !== "string" || value.trim() === "") return null;
    const n = Number(value);
    return Number.isFinite(n) ? n : null;
}

function positiveWhole(value) {
    const n = readNumber(value);
    if (n === null) return null;
    const r = Math.round(n);
    return r > 0 ? r : null;
}

// An offset only ever travels with a core speed limit: without one it would overclock the GPU.
export function deviceRequest(uuid, values = {}) {
    const v = isObject(values) ? values : {};
    const core_clock_cap_mhz = positiveWhole(v.core_clock_cap_mhz);
    return {
        uuid: String(uuid ?? ""),
        power_limit_w: positiveWhole(v.power_limit_w),
        memory_clock_mhz: positiveWhole(v.memory_clock_mhz),
        core_clock_cap_mhz,
        core_offset_mhz: core_clock_cap_mhz === null ? null : positiveWhole(v.core_offset_mhz),
    };
}

export function normalisePowerProfile(value) {
    const p = isObject(value) ? value : {};
    const devices = {};
    if (isObject(p.devices)) {
        for (const [uuid, request] of Object.entries(p.devices)) {
            if (uuid !== "" && isObject(request)) devices[uuid] = deviceRequest(uuid, request);
        }
    }
    return {
        auto_apply: Boolean(p.auto_apply),
        applied_boot: readNumber(p.applied_boot),
        offset_session_open: Boolean(p.offset_session_open),
        devices,
    };
}

export const hasOffset = (request) => (readNumber(request?.core_offset_mhz) ?? 0) > 0;
export const profileHasOffset = (profile) => Object.values(profile?.devices ?? {}).some(hasOffset);

export function powerLimitLabel(value, defaultW, translate = english) {
    const v = readNumber(value);
    if (v === null) return "N/A";
    const base = readNumber(defaultW);
    if (base === null || !(base > 0)) return `${Math.round(v)} W`;
    return translate("{watts} W · {percent}% of default ({base} W)", {
        watts: Math.round(v),
        percent: Math.round((v / base) * 100),
        base: Math.round(base),
    });
}

export const offsetLabel = (mhz, translate = english) => {
    const n = readNumber(mhz) ?? 0;
    return n <= 0 ? translate("Off") : translate("+{n} MHz", { n });
};

function statusLine(s, translate) {
    const parts = [];
    const draw = readNumber(s.power_draw_w);
    const limit = readNumber(s.power_limit_w);
    if (draw !== null) parts.push(translate("Right now: {draw} (limit {limit})", { draw: formatWatts(draw), limit: limit === null ? NA : formatWatts(limit) }));
    const core = readNumber(s.core_clock_mhz);
    if (core !== null) parts.push(translate("core {mhz} MHz", { mhz: core }));
    const offset = readNumber(s.core_offset_mhz);
    if (offset !== null && offset > 0) parts.push(translate("core offset +{mhz} MHz", { mhz: offset }));
    const memory = readNumber(s.memory_clock_mhz);
    if (memory !== null) parts.push(translate("memory {mhz} MHz", { mhz: memory }));
    if (s.power_capped === true) parts.push(translate("slowed by the power limit"));
    return parts.join(" · ");
}

// The memory slider's steps, slowest first; the last one sends no value (the driver's default).
export function memorySteps(clocks, translate = english) {
    const list = Array.isArray(clocks) ? clocks.map(readNumber).filter((n) => n !== null && n > 0) : [];
    const rising = [...new Set(list)].sort((a, b) => a - b);
    if (rising.length === 0) return [{ value: null, label: translate("Driver default") }];
    const top = rising.pop();
    return [
        ...rising.map((mhz) => ({ value: mhz, label: translate("{mhz} MHz", { mhz }) })),
        { value: null, label: translate("{mhz} MHz (driver default)", { mhz: top }) },
    ];
}

export function powerCardModel(state, saved, translate = english) {
    const s = isObject(state) ? state : {};
    const r = isObject(saved) ? saved : {};
    const name = typeof s.name === "string" && s.name !== "" ? s.name : translate("NVIDIA GPU");

    const min = readNumber(s.min_limit_w);
    const max = readNumber(s.max_limit_w);
    const current = readNumber(s.power_limit_w);
    const defaultW = readNumber(s.default_limit_w);
    const adjustable = min !== null && max !== null && max > min;
    let value = current;
    if (adjustable) {
        const chosen = readNumber(r.power_limit_w) ?? current ?? defaultW ?? min;
        value = Math.min(max, Math.max(min, Math.round(chosen)));
    }
    const power = {
        adjustable,
        min: adjustable ? Math.ceil(min) : null,
        max: adjustable ? Math.floor(max) : null,
        value,
        defaultW,
        label: adjustable ? powerLimitLabel(value, defaultW, translate) : translate("This GPU doesn't allow changing its power limit."),
    };

    const steps = memorySteps(s.memory_clocks_mhz, translate);
    const savedMemory = readNumber(r.memory_clock_mhz);
    const found = steps.findIndex((step) => step.value !== null && step.value === savedMemory);
    const memory = {
        available: s.can_lock_memory === true && steps.length >= 2,
        steps,
        selected: found >= 0 ? found : steps.length - 1,
    };

    const coreMin = readNumber(s.core_min_clock_mhz);
    const coreMax = readNumber(s.core_max_clock_mhz);
    const cap = readNumber(r.core_clock_cap_mhz);
    const offsetMax = readNumber(s.core_offset_max_mhz);
    const core = {
        available: s.can_cap_core === true && coreMin !== null && coreMax !== null,
        min: coreMin,
        max: coreMax,
        on: cap !== null,
        value: cap ?? coreMax,
        offset: {
            available: s.can_offset_core === true && offsetMax !== null && offsetMax > 0,
            max: offsetMax,
            value: readNumber(r.core_offset_mhz) ?? 0,
        },
    };
    return { uuid: String(s.uuid ?? ""), name, status: statusLine(s, translate), power, memory, core };
}

// One part per outcome, named as the power state names the GPU.
export function outcomeText(outcomes, names, translate = english) {
    const list = Array.isArray(outcomes) ? outcomes : [];
    if (list.length === 0) return translate("No GPU settings were changed.");
    return list.map((o) => {
        const known = names instanceof Map ? names.get(o?.uuid) : undefined;
        const gpu = typeof known === "string" && known !== "" ? known : translate("GPU");
        const messages = Array.isArray(o?.messages) ? o.messages.map(String) : [];
        const detail = messages.length ? messages.join(", ") : translate("defaults restored");
        return o?.ok === true ? translate("{gpu}: {detail}", { gpu, detail }) : translate("{gpu}: not fully applied: {detail}", { gpu, detail });
    }).join(translate("; "));
}

export const allOk = (outcomes) => (Array.isArray(outcomes) ? outcomes : []).every((o) => o?.ok === true);

// What starting mining does with the saved settings, given the current power state: nothing
// (null), or the requests to apply again and whether the saved offsets must be dropped first.
// Applied values last until Windows restarts, so an unchanged boot stamp means they still hold.
export function reapplyPlan(profile, state) {
    const devices = Object.values(profile?.devices ?? {});
    if (!profile?.auto_apply || devices.length === 0) return null;
    if (state?.available !== true) return null;
    const boot = readNumber(state.boot);
    if (boot === null || boot === readNumber(profile.applied_boot)) return null;
    const dropOffsets = profile.offset_session_open === true && devices.some(hasOffset);
    const present = new Set((Array.isArray(state.devices) ? state.devices : []).map((d) => d?.uuid));
    const requests = devices
        .filter((r) => present.has(r.uuid))
        .map((r) => deviceRequest(r.uuid, dropOffsets ? { ...r, core_offset_mhz: null } : r));
    return { dropOffsets, requests };
}
