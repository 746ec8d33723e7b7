// Number, time and id formatting. Pure: no DOM, the clock and locale come in as arguments.

export const NA = "N/A";

export function toNumber(value, fallback = 0) {
    const n = Number(value);
    return Number.isFinite(n) ? n : fallback;
}

export function isRunningPhase(phase) {
    const p = String(phase ?? "").toLowerCase();
    return p === "starting" || p === "mining";
}

// Always English digits and separators, whatever the page's language or the system locale.
function englishFixed(value, decimals) {
    return value.toLocaleString("en-US", { minimumFractionDigits: decimals, maximumFractionDigits: decimals });
}

export function formatCount(value) {
    const n = Number(value);
    if (!Number.isFinite(n)) return NA;
    // `+ 0` turns -0 (from -0.4) into 0, which prints without a sign.
    return englishFixed(Math.trunc(n) + 0, 0);
}

export const SPEED_UNITS = ["H/s", "kH/s", "MH/s", "GH/s", "TH/s", "PH/s"];

export function formatSpeed(value, unit) {
    const auto = !SPEED_UNITS.includes(unit);
    const n = Number(value);
    if (!(n > 0) || !Number.isFinite(n)) return `0 ${auto ? "H/s" : unit}`;
    let scaled = n;
    let place = 0;
    if (auto) {
        while (scaled >= 1000 && place < SPEED_UNITS.length - 1) {
            scaled /= 1000;
            place += 1;
        }
    } else {
        place = SPEED_UNITS.indexOf(unit);
        scaled = n / 1000 ** place;
    }
    const decimals = scaled >= 100 ? 0 : scaled >= 10 ? 1 : scaled >= 0.01 ? 2 : 4;
    return `${englishFixed(scaled, decimals)} ${SPEED_UNITS[place]}`;
}

export function formatEfficiency(value, unit) {
    const n = Number(value);
    if (!Number.isFinite(n) || !(n > 0)) return NA;
    return `${formatSpeed(n, unit)} per W`;
}

export function formatDuration(seconds) {
    const n = Number(seconds);
    if (!Number.isFinite(n) || n < 0) return NA;
    const whole = Math.floor(n);
    const h = Math.floor(whole / 3600);
    const m = Math.floor((whole % 3600) / 60);
    const s = whole % 60;
    const two = (v) => String(v).padStart(2, "0");
    if (h > 0) return `${h}h ${two(m)}m`;
    if (m > 0) return `${m}m ${two(s)}s`;
    return `${s}s`;
}

function roundedWith(value, suffix) {
    const n = Number(value);
    if (!Number.isFinite(n)) return NA;
    return `${englishFixed(Math.round(n) + 0, 0)}${suffix}`;
}

export const formatWatts = (w) => roundedWith(w, " W");
export const formatCelsius = (c) => roundedWith(c, " °C");
export const formatPercent = (p) => roundedWith(p, "%");

export function formatFractionPercent(fraction, decimals = 2) {
    return `${(toNumber(fraction) * 100).toFixed(decimals)}%`;
}

// `translate` turns "{time} ago" into the page's language; the default keeps English.
export function formatAgo(ms, now, translate = (t, v) => (v ? t.replace("{time}", v.time) : t)) {
    const secs = Math.max(0, Math.round((now - toNumber(ms)) / 1000));
    if (secs < 2) return translate("now");
    return translate("{time} ago", { time: formatDuration(secs) });
}

export function formatTimeOfDay(ms, withSeconds = false, locale = undefined) {
    const opts = { hour: "numeric", minute: "2-digit" };
    if (withSeconds) opts.second = "2-digit";
    return new Date(toNumber(ms)).toLocaleTimeString(locale, opts);
}

const STABLE_ID = /^[A-Za-z]+:([0-9A-Fa-f]{4,8}):([0-9A-Fa-f]{2}):([0-9A-Fa-f]{2})\.([0-7])(?::(.+))?$/s;

export function parseStableId(text) {
    const m = STABLE_ID.exec(String(text ?? ""));
    if (!m) return null;
    const bus = `${m[2]}:${m[3]}.${m[4]}`;
    return { bus, full: `${m[1]}:${bus}`, uuid: m[5] ?? "" };
}
