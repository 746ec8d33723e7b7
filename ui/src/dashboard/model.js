// The dashboard's model: the service's state, the device catalog, the GPU telemetry and the
// metrics merged into one row per GPU, the totals, and the warnings. Pure: the time, the log
// lines and the text lookup come in as arguments.
import { isRunningPhase, toNumber } from "../format.js";
import { english } from "../i18n.js";


export const PHASE_LABELS = {
    idle: "Not mining",
    starting: "Starting",
    mining: "Mining",
    stopping: "Stopping",
    stopped: "Stopped",
    error: "Problem",
};

export function phaseLabel(phase) {
    const key = String(phase ?? "").toLowerCase();
    return Object.prototype.hasOwnProperty.call(PHASE_LABELS, key) ? PHASE_LABELS[key] : "Unknown";
}

export const NVIDIA_DRIVER_SITE = "nvidia.com";

export const UNSUPPORTED_REASONS = {
    "no-runtime": "the NVIDIA driver is not installed or could not be loaded",
    "driver-too-old": `the NVIDIA driver is too old; update it from ${NVIDIA_DRIVER_SITE}`,
    "arch-not-built": "this GPU model is not supported yet",
    "insufficient-vram": "this GPU does not have enough video memory",
    "selftest-failed": "this GPU failed the miner's start-up self-check",
    "pack-abi-mismatch": "the miner's GPU files do not match this version; reinstall Zolva Miner",
};

export function reasonText(reason, translate = english) {
    if (reason === null || reason === undefined || reason === "") return translate("this GPU is not supported by this version of Zolva Miner");
    const code = String(reason);
    if (Object.prototype.hasOwnProperty.call(UNSUPPORTED_REASONS, code)) return translate(UNSUPPORTED_REASONS[code]);
    return translate("not supported ({reason})", { reason: code });
}

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const obj = (v) => (isObject(v) ? v : {});
const list = (v) => (Array.isArray(v) ? v : []);
const nonEmpty = (v) => typeof v === "string" && v !== "";
const firstText = (...vs) => vs.find(nonEmpty);
const key = (v) => (v === null || v === undefined ? "" : String(v).trim().toLowerCase());
const sameName = (a, b) => key(a) !== "" && key(a) === key(b);
const numOrNull = (v) => {
    if (v === null || v === undefined || v === "") return null;
    const n = Number(v);
    return Number.isFinite(n) ? n : null;
};
// A reading a record has: present and not null.
const hasReading = (rec, field) => rec !== undefined && rec !== null && rec[field] !== undefined && rec[field] !== null;

const MINABLE = new Set(["supported", "experimental"]);
export const isMinable = (row) => MINABLE.has(row?.status);

// The device list: the catalog reply, or the catalog inside the state until that arrives.
export function deviceListOf(state, catalog) {
    return catalog !== null && catalog !== undefined ? obj(catalog) : obj(obj(state).devices);
}

function telemetryDevicesOf(telemetry) {
    return (Array.isArray(telemetry) ? telemetry : list(obj(telemetry).devices)).filter(isObject);
}

function catalogTelemetry(dev, telemetry) {
    const stableId = typeof dev.stable_id === "string" ? dev.stable_id : "";
    const byId = telemetry.find((t) => {
        const uuid = typeof t.uuid === "string" ? t.uuid : "";
        const bdf = typeof t.bdf === "string" ? t.bdf : "";
        return (uuid !== "" && (stableId.includes(uuid) || uuid === dev.uuid)) || (bdf !== "" && (bdf === dev.bdf || bdf === dev.pci_bdf));
    });
    if (byId) return byId;
    const name = firstText(dev.display_label, dev.model, dev.name);
    return telemetry.find((t) => sameName(t.name, name));
}

function catalogMetrics(dev, label, index, metrics) {
    return metrics.find((m) => sameName(m.name, label))
        ?? metrics.find((m) => sameName(m.name, dev.model))
        ?? (nonEmpty(dev.pack_id) ? metrics.find((m) => sameName(m.name, `gpu:${dev.pack_id}:${index}`)) : undefined);
}

function readings(t) {
    return {
        memory_temperature_c: numOrNull(t?.memory_temperature_c),
        fan_percent: numOrNull(t?.fan_percent),
        power_w: numOrNull(t?.power_w),
        utilization_percent: numOrNull(t?.utilization_percent),
    };
}

function metricFigures(m) {
    return { hashrate: toNumber(m?.hashrate), accepted: toNumber(m?.accepted), rejected: toNumber(m?.rejected), stale: toNumber(m?.stale), unknown: toNumber(m?.unknown) };
}

export function buildDeviceRows(state, catalog, telemetry, metrics) {
    const s = obj(state);
    const devices = list(deviceListOf(s, catalog).devices).filter(isObject);
    const tele = telemetryDevicesOf(telemetry);
    const met = list(metrics).filter(isObject);
    const telemetryUnavailable = isObject(telemetry) && telemetry.available === false;
    const takenTele = new Set();
    const takenMet = new Set();
    const rows = [];
    devices.forEach((dev, index) => {
        const label = firstText(dev.display_label, dev.model, dev.stable_id) ?? "Unknown GPU";
        const t = catalogTelemetry(dev, tele);
        const m = catalogMetrics(dev, label, index, met);
        if (t) takenTele.add(t);
        if (m) takenMet.add(m);
        const f = metricFigures(m);
        const own = (field) => (f[field] !== 0 ? f[field] : toNumber(dev[field]));
        let temperature = null;
        if (hasReading(t, "temperature_c")) temperature = numOrNull(t.temperature_c);
        else if (hasReading(m, "temperature_c")) temperature = numOrNull(m.temperature_c);
        else temperature = numOrNull(dev.temperature_c);
        rows.push({
            id: nonEmpty(dev.stable_id) ? dev.stable_id : `unknown:${label}`,
            label,
            status: nonEmpty(dev.status) ? dev.status : "unsupported",
            reason: dev.unsupported_reason ?? null,
            hashrate: f.hashrate,
            accepted: own("accepted"),
            rejected: own("rejected"),
            stale: f.stale,
            unknown: f.unknown,
            temperature_c: temperature,
            ...readings(t),
            online: t ? true : telemetryUnavailable ? null : false,
        });
    });
    for (const t of tele) {
        if (takenTele.has(t)) continue;
        const label = firstText(t.name, t.uuid) ?? "Unknown GPU";
        const m = met.find((x) => sameName(x.name, label));
        rows.push({
            id: nonEmpty(t.uuid) ? t.uuid : `telemetry:${label}`,
            label,
            status: "unknown",
            reason: null,
            ...metricFigures(m),
            temperature_c: numOrNull(t.temperature_c),
            ...readings(t),
            online: true,
        });
    }
    for (const m of met) {
        if (takenMet.has(m) || rows.some((r) => sameName(r.label, m.name))) continue;
        const name = String(m.name ?? "");
        rows.push({
            id: `metrics:${name}`,
            label: name,
            status: "unknown",
            reason: null,
            ...metricFigures(m),
            temperature_c: numOrNull(m.temperature_c),
            ...readings(null),
            online: null,
        });
    }
    const paused = new Set(list(s.paused_devices).filter((x) => typeof x === "string"));
    const miners = list(s.miners).filter(isObject);
    for (const row of rows) {
        row.paused = paused.has(row.id);
        const miner = miners.find((x) => nonEmpty(x.key) && x.key === row.id);
        row.mining = Boolean(miner?.mining);
        if (miner) {
            row.hashrate = toNumber(miner.hashrate, row.hashrate);
            row.accepted = toNumber(miner.accepted, row.accepted);
            row.rejected = toNumber(miner.rejected, row.rejected);
        }
    }
    return rows;
}

// The fee object: the state's "fee" unless it says it is not available.
export function feeObjectOf(state) {
    const fee = obj(state).fee;
    return isObject(fee) && fee.available !== false ? fee : null;
}

function highest(rows, field) {
    let top = null;
    for (const r of rows) if (typeof r[field] === "number" && Number.isFinite(r[field]) && (top === null || r[field] > top)) top = r[field];
    return top;
}

export function buildAggregate(state, rows, clock, now) {
    const s = obj(state);
    const pool = obj(s.pool);
    const job = obj(s.job);
    const fee = feeObjectOf(s);
    const hashrate = rows.reduce((sum, r) => sum + toNumber(r.hashrate), 0);
    const powers = rows.map((r) => r.power_w).filter((p) => typeof p === "number" && Number.isFinite(p));
    const power = powers.reduce((a, b) => a + b, 0);
    const loads = rows.map((r) => r.utilization_percent).filter((p) => typeof p === "number" && Number.isFinite(p));
    const since = (t) => Math.max(0, (now - t) / 1000);
    return {
        hashrate,
        power,
        maxTemperature: highest(rows, "temperature_c"),
        maxMemoryTemperature: highest(rows, "memory_temperature_c"),
        efficiency: hashrate > 0 && power > 0 ? hashrate / power : null,
        avgUtilization: loads.length ? loads.reduce((a, b) => a + b, 0) / loads.length : null,
        deviceCount: rows.length,
        onlineCount: rows.filter((r) => r.online === true).length,
        poolEndpoint: typeof pool.endpoint === "string" ? pool.endpoint : "",
        poolConnected: Boolean(pool.connected),
        height: job.height ?? null,
        jobAgeSeconds: clock?.jobChangedAt === null || clock?.jobChangedAt === undefined ? null : since(clock.jobChangedAt),
        uptimeSeconds: clock?.miningSince === null || clock?.miningSince === undefined ? 0 : since(clock.miningSince),
        feeRatio: fee ? toNumber(fee.ratio) : 0,
        feeDeficit: fee ? toNumber(fee.deficit) : 0,
        feeTotalWork: fee ? toNumber(fee.user_work) + toNumber(fee.dev_work) : 0,
        feeActive: Boolean(fee?.active),
    };
}

export function sharesOf(state) {
    const sh = obj(obj(state).shares);
    return {
        accepted: toNumber(sh.accepted),
        rejected: toNumber(sh.rejected),
        stale: toNumber(sh.stale),
        duplicate: toNumber(sh.duplicate),
        pending: toNumber(sh.pending),
        notSent: toNumber(sh.not_sent),
        unanswered: toNumber(sh.unanswered),
    };
}

// A pool's short name: a preset server's label, else the address without scheme and port.
export function shortPoolName(address, poolServers = []) {
    const a = typeof address === "string" ? address.trim() : "";
    if (a === "") return "";
    const preset = poolServers.find((p) => p.address !== "" && p.address === a);
    if (preset) return preset.label;
    const bare = a.replace(/^[A-Za-z+]+:\/\//, "").replace(/:\d+$/, "");
    return bare === "" ? a : bare;
}

const VERIFIER_LINE = /verifier[^\n]*?(unavailable|not available|missing|failed|disabled|error)|(zk[-\s]?pow|zkp)[^\n]*?verifier[^\n]*?(unavailable|failed)/i;
const FEE_LINE = /fee[^\n]*?(abort|wallet_invalid|invalid wallet)/i;
const SEVERITY_ORDER = { error: 0, warn: 1, info: 2 };
export const CONNECTING_GRACE_MS = 15_000;
export const NO_SHARES_AFTER_S = 300;

export function buildWarnings(state, deviceList, clock, now, logs, { translate = english, poolServers = [] } = {}) {
    const s = obj(state);
    const phase = typeof s.phase === "string" ? s.phase : "idle";
    const running = isRunningPhase(phase);
    const devices = list(obj(deviceList).devices).filter(isObject);
    const serviceTexts = list(s.warnings).map((w) => (w === null || w === undefined ? "" : String(w))).filter((w) => w !== "");
    const joined = [...serviceTexts, ...list(logs).map(String)].join("\n");
    const out = [];
    const add = (id, severity, title, text) => out.push({ id, severity, title: translate(title), text });

    if (devices.length && !devices.some((d) => MINABLE.has(d.status))) {
        add("unsupported-gpu", "error", "No usable GPU", translate("Zolva Miner can't mine on this computer's GPU: {reason}.", { reason: reasonText(devices[0].unsupported_reason, translate) }));
    } else if (obj(deviceList).catalog_status === "unavailable" && !devices.length) {
        const dl = obj(deviceList);
        const reason = firstText(dl.detail, dl.reason) ?? translate("unknown reason");
        add("unsupported-gpu", "error", "No usable GPU", translate("Zolva Miner couldn't detect your GPUs ({reason}). Make sure the NVIDIA driver is installed.", { reason }));
    }
    if (obj(s.pool).connected === false && running) {
        const since = clock?.miningSince;
        if (typeof since === "number" && now - since < CONNECTING_GRACE_MS) {
            add("pool-disconnected", "info", "Connecting to the pool", translate("Waiting for the pool to accept your login and send work."));
        } else {
            const pool = shortPoolName(obj(s.pool).endpoint, poolServers);
            add("pool-disconnected", "warn", "Can't reach the pool", pool !== ""
                ? translate("The pool ({pool}) hasn't accepted the login yet. Check your internet connection and your wallet address in Settings; the Logs tab shows the exact reason.", { pool })
                : translate("The pool hasn't accepted the login yet. Check your internet connection and your wallet address in Settings; the Logs tab shows the exact reason."));
        }
    }
    const verifierOff = (isObject(s.verifier) && s.verifier.available === false) || VERIFIER_LINE.test(joined);
    if (verifierOff) add("verifier-unavailable", "error", "Share check unavailable", translate("The miner double-checks every share before sending it, and that check isn't working. No shares are sent until it recovers."));
    const fee = feeObjectOf(s);
    const feeAborted = (fee !== null && toNumber(fee.aborted) > 0) || FEE_LINE.test(joined);
    if (feeAborted) add("fee-aborted", "warn", "Developer fee interrupted", translate("A developer-fee period was cut short and will be retried later. Your own mining is not affected."));
    if (running && typeof clock?.miningSince === "number") {
        const accepted = toNumber(clock.accepted) > 0;
        const from = accepted && typeof clock.lastAcceptedAt === "number" ? clock.lastAcceptedAt : clock.miningSince;
        if (now - from >= NO_SHARES_AFTER_S * 1000) {
            add("no-accepted-shares", "warn", "No shares accepted lately", translate("The pool hasn't accepted a share in the last {minutes} minutes. If this keeps up, check the Logs tab.", { minutes: NO_SHARES_AFTER_S / 60 }));
        }
    }
    const above = [...out];
    for (const text of serviceTexts) {
        if (above.some((w) => w.text.includes(text) || w.title.includes(text))) continue;
        if (verifierOff && /verifier/i.test(text)) continue;
        if (feeAborted && /fee/i.test(text)) continue;
        out.push({ id: `daemon:${text.slice(0, 48)}`, severity: "info", title: translate("Miner notice"), text });
    }
    return out.map((w, i) => [w, i]).sort((a, b) => SEVERITY_ORDER[a[0].severity] - SEVERITY_ORDER[b[0].severity] || a[1] - b[1]).map(([w]) => w);
}

// state, catalog, telemetry, metrics, clock, now and log lines; `env` brings the text lookup
// and the preset servers for the warnings' texts.
export function buildDashboardModel(state, catalog, telemetry, metrics, clock, now, logs, env = {}) {
    const s = obj(state);
    const devices = buildDeviceRows(s, catalog, telemetry, metrics);
    return {
        phase: typeof s.phase === "string" && s.phase !== "" ? s.phase : "idle",
        shares: sharesOf(s),
        devices,
        aggregate: buildAggregate(s, devices, clock, now),
        warnings: buildWarnings(s, deviceListOf(s, catalog), clock, now, logs, env),
        clock,
    };
}

// The status text (an English key) of one GPU row.
export function deviceStatusText(row, running, poolConnected) {
    if (isMinable(row)) {
        if (row.paused) return "Stopped";
        if (running && row.mining) return poolConnected ? "Mining" : "Waiting for pool";
        if (running) return "Starting";
        if (row.online === false) return "No readings";
        return row.status === "supported" ? "Ready" : "Ready (untested model)";
    }
    if (row.status === "unknown") return row.online === true ? "Monitoring only" : "Unknown";
    return "Not supported";
}
