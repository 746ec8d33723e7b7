// What the Settings form shows for a settings record and what it reads back, without the
// document: the view (view.js) moves these values in and out of the fields.
import { DEFAULT_INTERVAL_MS, MAX_INTERVAL_MS, MIN_INTERVAL_MS } from "../settings.js";
import { trimWhiteSpace } from "./checks.js";

// The preset server an address names exactly; the custom entry (address "") never matches.
export function serverByAddress(poolServers, address) {
    return poolServers.find((s) => s.address !== "" && s.address === address) ?? null;
}

export function poolOfServer(presets, serverId) {
    return presets.find((p) => p.servers.some((s) => s.id === serverId)) ?? null;
}

// The pool and server the form shows: a stored preset wins, else an address equal to a preset
// server's is shown as that server, else the custom entry.
export function formPoolChoice(settings, presets, poolServers) {
    const preset = settings.pool_preset;
    const serverId = preset && preset !== "custom" ? preset : serverByAddress(poolServers, settings.pool_url)?.id ?? "custom";
    const pool = poolOfServer(presets, serverId);
    return { poolId: pool ? pool.id : "custom", serverId };
}

// The pool entry of a list choice, the custom (last) entry when none has the id; the server is
// serverId when it belongs to that pool, else the pool's first.
export function poolChoice(presets, poolId, serverId) {
    const pool = presets.find((p) => p.id === poolId) ?? presets[presets.length - 1];
    const server = pool.servers.find((s) => s.id === serverId) ?? pool.servers[0] ?? null;
    return { pool, server };
}

// Whole seconds, at least 1: 1500 ms shows as 2.
export function intervalSeconds(ms) {
    return Math.max(1, Math.round(ms / 1000));
}

// The refresh field in seconds; an empty field reads as 0 and so gives the minimum.
export function intervalFromField(text) {
    const n = Number(text);
    if (!Number.isFinite(n)) return DEFAULT_INTERVAL_MS;
    return Math.min(MAX_INTERVAL_MS, Math.max(MIN_INTERVAL_MS, Math.round(n * 1000)));
}

// The settings record of the form's fields over the one in memory. The wallet stays as typed.
//   fields: { poolId, serverId, address, wallet, worker, targetMode, hashUnit, interval, startMinimized }
export function settingsFromFields(settings, fields, presets) {
    const { pool, server } = poolChoice(presets, fields.poolId, fields.serverId);
    const custom = pool.servers.length === 0;
    const worker = trimWhiteSpace(fields.worker);
    return {
        ...settings,
        pool_preset: custom ? "custom" : server.id,
        pool_url: custom ? trimWhiteSpace(fields.address) : server.address,
        wallet: trimWhiteSpace(fields.wallet),
        worker: worker === "" ? "default" : worker,
        target_mode: fields.targetMode === "direct" ? "direct" : "scaled",
        hash_unit: fields.hashUnit,
        stats_interval_ms: intervalFromField(fields.interval),
        start_minimized: Boolean(fields.startMinimized),
    };
}

// The App options take only the unit, the interval and the tray box from the form: unsaved
// changes of the other fields stay out of memory and unchecked.
export function withAppOptions(settings, read) {
    return { ...settings, hash_unit: read.hash_unit, stats_interval_ms: read.stats_interval_ms, start_minimized: read.start_minimized };
}
