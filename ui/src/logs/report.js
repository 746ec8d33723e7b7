// Log levels and filtering, and the support report with its redaction. Pure: the time comes in
// as an argument.
import { formatSpeed } from "../format.js";

export const LOG_RANKS = { trace: 0, debug: 1, info: 2, warn: 3, error: 4 };

// The service sends no level: the first rule whose whole word (letters, digits, "_") the line
// holds, in any case, decides.
const LEVEL_RULES = [
    [/\b(?:error|fatal|panic|failed)\b/i, "error"],
    [/\b(?:warn|warning)\b/i, "warn"],
    [/\bdebug\b/i, "debug"],
    [/\btrace\b/i, "trace"],
    [/\binfo\b/i, "info"],
    [/\b(?:failure|unavailable)\b/i, "error"],
    [/\b(?:stale|rejected|retry|backoff|disconnect)\b/i, "warn"],
];

export function logLevelOf(line) {
    const text = String(line ?? "");
    for (const [rule, level] of LEVEL_RULES) if (rule.test(text)) return level;
    return "info";
}

export function filterLogLines(lines, level = "all", search = "") {
    const needle = String(search ?? "").trim().toLowerCase();
    const min = Object.prototype.hasOwnProperty.call(LOG_RANKS, level) ? LOG_RANKS[level] : null;
    const out = [];
    for (const raw of Array.isArray(lines) ? lines : []) {
        const text = String(raw);
        const lv = logLevelOf(text);
        if (min !== null && LOG_RANKS[lv] < min) continue;
        if (needle !== "" && !text.toLowerCase().includes(needle)) continue;
        out.push({ text, level: lv });
    }
    return out;
}

export function logCountText(shown, total) {
    return total === 1 ? `${shown} of ${total} line shown` : `${shown} of ${total} lines shown`;
}

// A secret's key: one of the words, alone or joined to other parts by "_" or "-" (access_token,
// x-auth-token, secret_key), or any joined name ending in "key" (api_key). Parts are whole:
// "tokens", "passed" and "keyboard" are ordinary words.
const SECRET_KEY = "(?:[a-z0-9]+[_-])*(?:pass|password|passwd|secret|token)(?:[_-](?:key|secret|token))?"
    + "|(?:[a-z0-9]+[_-])+key";

// Private details, hidden in this order: wallets, bearer tokens, secrets after their keys,
// user folders (Windows, then Linux), GPU UUIDs, then the credentials of pool and other
// addresses, secrets in JSON or quoted keys and secrets after joined keys; the worker name last.
// Blanks are spaces and tabs only: a key at a line's end must not take the next line's first
// word with it.
const REDACTIONS = [
    [/\bzlv1[a-z0-9]{20,}\b/gi, "zlv1<redacted>"],
    [/(authorization[ \t]*:[ \t]*bearer[ \t]+)\S+/gi, "$1<redacted>"],
    [/\b(wallet|pass|password|token|secret|api[_-]?key)[ \t]*[:=][ \t]*["']?[^\s,"']+/gi, "$1=<redacted>"],
    [/([a-z]:[\\/]+users[\\/]+)[^\\/\s"']+/gi, "$1<user>"],
    [/(\/home\/)[^\\/\s"']+/gi, "$1<user>"],
    [/\bGPU-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b/gi, "GPU-<id>"],
    // Everything before the authority's last "@" (a password may hold one); scheme, host and
    // port stay. Starting at "://" keeps a long line without one linear.
    [/(:\/\/)[^\s\/?#"']+@/g, "$1<redacted>@"],
    // "pass": "x" — the key, its quotes and the value's quotes stay; an escaped quote is part of
    // the value, and an unclosed value ends at the line's end.
    [new RegExp(`((["'])(?:${SECRET_KEY})\\2[ \\t]*:[ \\t]*(["']))(?:\\\\[^\\r\\n]|(?!\\3)[^\\\\\\r\\n])+`, "gi"), "$1<redacted>"],
    [new RegExp(`(?<![\\w-])(${SECRET_KEY})[ \\t]*[:=][ \\t]*["']?[^\\s,"']+`, "gi"), "$1=<redacted>"],
];

export function redactReport(text, worker) {
    let out = String(text ?? "");
    for (const [rule, replacement] of REDACTIONS) out = out.replace(rule, replacement);
    const name = String(worker ?? "").trim();
    // Literal text, never a pattern: a worker name may hold any character.
    if ([...name].length >= 3 && name.toLowerCase() !== "default") out = out.split(name).join("<worker>");
    return out;
}

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const obj = (v) => (isObject(v) ? v : {});
const list = (v) => (Array.isArray(v) ? v : []);
const filled = (v) => v !== null && v !== undefined && v !== "";
const or = (v, fallback) => (filled(v) ? String(v) : fallback);

export function buildSupportReport(info, state, catalog, lines, worker, now) {
    const s = obj(state);
    const pool = obj(s.pool);
    const shown = list(lines).map(String);
    const out = [
        "Zolva Miner support report",
        `Created: ${new Date(now).toISOString()}`,
        `App: ${or(obj(info).app_version, "unknown")}`,
        `System: ${or(obj(info).os, "unknown")}`,
        `Miner: ${or(s.phase, "unknown")}`,
    ];
    const endpoint = or(pool.endpoint, "");
    out.push(`Pool: ${endpoint || "none"}${pool.connected === true ? " (connected)" : endpoint ? " (not connected)" : ""}`);
    const shares = Object.entries(obj(s.shares)).filter(([, v]) => typeof v === "number").map(([k, v]) => `${k} ${v}`);
    out.push(`Shares: ${shares.length ? shares.join(", ") : "none"}`);
    const cat = obj(catalog);
    out.push(`GPUs (${or(cat.catalog_status, "unknown")}):`);
    const devices = list(cat.devices).filter(isObject);
    if (!devices.length) out.push(`  none${filled(cat.detail) ? ` (${cat.detail})` : ""}`);
    for (const d of devices) {
        const vram = Number(d.vram_bytes);
        const memory = vram > 0 ? `${Math.round(vram / 1_073_741_824)} GB` : "VRAM unknown";
        const reason = filled(d.unsupported_reason) ? ` (${d.unsupported_reason})` : "";
        out.push(`  - ${or(d.display_label, or(d.model, "Unknown GPU"))} · cc ${or(d.compute_capability, "?")} · ${memory} · driver ${or(d.driver, "?")} · ${or(d.status, "?")}${reason}`);
    }
    for (const m of list(s.miners).filter(isObject)) {
        const error = filled(m.last_error) ? ` · last error: ${m.last_error}` : "";
        out.push(`  ${or(m.name, "gpu")}: ${formatSpeed(m.hashrate, "auto")}${m.mining === true ? ", mining" : ""}${error}`);
    }
    const warnings = list(s.warnings).filter(filled).map(String);
    if (!warnings.length) out.push("Warnings: none");
    else out.push("Warnings: ", ...warnings.map((w) => `  - ${w}`));
    out.push(`Log (${shown.length} ${shown.length === 1 ? "line" : "lines"}):`, ...shown);
    return redactReport(out.join("\n"), worker);
}
