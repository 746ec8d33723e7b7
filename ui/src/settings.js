// The page's settings record, the preset pools and the speed units. Texts go through the
// `translate` given, so the tables are built once in the page's language.
import { BUILD_POOLS } from "./build_config.js";

const REGIONS = [
    ["eu", "Europe"], ["us", "North America"], ["br", "South America"], ["sg", "Singapore"],
    ["hk", "China (Hong Kong)"], ["ru", "Russia"], ["ae", "Middle East"],
];

export function buildPoolPresets(translate, pools = BUILD_POOLS) {
    const { first, second } = pools;
    const firstServers = [
        { id: `${first.key}-tcp`, label: translate("Global"), address: `stratum+tcp://${first.globalHost}:7048` },
        ...REGIONS.map(([code, label]) => ({
            id: `${first.key}-${code}-tcp`,
            label: translate(label),
            address: `stratum+tcp://${first.regionHost.replace("{region}", code)}:7048`,
        })),
    ];
    return [
        { id: first.key, label: first.label, servers: firstServers },
        {
            id: second.key,
            label: second.label,
            servers: [{ id: `${second.key}-vardiff`, label: translate("Main server"), address: `stratum+tcp://${second.host}:3373` }],
        },
        { id: "custom", label: translate("Another pool (enter its address)"), servers: [] },
    ];
}

export function buildPoolServers(presets, translate) {
    const out = [];
    for (const pool of presets) {
        for (const s of pool.servers) {
            out.push({ id: s.id, pool: pool.id, label: translate("{pool} {server}", { pool: pool.label, server: s.label }), address: s.address });
        }
    }
    out.push({ id: "custom", pool: "custom", label: translate("Another pool"), address: "" });
    return out;
}

export function buildHashUnits(translate) {
    return [
        ["TH/s", "TH/s (terahashes)"], ["PH/s", "PH/s (petahashes)"], ["GH/s", "GH/s (gigahashes)"],
        ["MH/s", "MH/s (megahashes)"], ["kH/s", "kH/s (kilohashes)"], ["H/s", "H/s (hashes)"],
        ["auto", "Automatic (pick a unit per number)"],
    ].map(([id, label]) => ({ id, label: translate(label) }));
}

// The scaled hint names the two preset pools by their (build-time) labels.
export function buildTargetModes(translate, presets) {
    return [
        {
            id: "scaled",
            label: translate("Scaled (recommended)"),
            hint: translate("Works with {first} and {second} and most other public pools.", { first: presets[0].label, second: presets[1].label }),
        },
        {
            id: "direct",
            label: translate("Direct"),
            hint: translate("Only for pools that already send per-tile targets. If shares are all rejected, switch back to Scaled."),
        },
    ];
}

// The polls' period: the bounds a stored or typed value is held to, and the default.
export const MIN_INTERVAL_MS = 500;
export const MAX_INTERVAL_MS = 60000;
export const DEFAULT_INTERVAL_MS = 1500;

export function buildDefaultSettings(poolServers) {
    const global = poolServers[0];
    return {
        pool_url: global.address,
        pool_preset: global.id,
        wallet: "",
        worker: "default",
        target_mode: "scaled",
        hash_unit: "TH/s",
        stats_interval_ms: DEFAULT_INTERVAL_MS,
        start_minimized: false,
        first_run_done: false,
    };
}

const isText = (v) => typeof v === "string";
const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

export function normaliseSettings(document, poolServers, hashUnits) {
    const doc = isObject(document) ? document : {};
    const s = isObject(doc.settings) ? doc.settings : {};
    const pool_url = isText(s.pool_url) ? s.pool_url : isText(doc.pool_url) ? doc.pool_url : "";
    let pool_preset = "custom";
    if (isText(s.pool_preset)) pool_preset = s.pool_preset;
    else {
        const match = poolServers.find((p) => p.address !== "" && p.address === pool_url);
        if (match) pool_preset = match.id;
    }
    const wallet = isText(s.wallet) ? s.wallet : isText(doc.wallet) ? doc.wallet : "";
    const worker = isText(s.worker) && s.worker.trim() !== "" ? s.worker : "default";
    const target_mode = s.target_mode === "direct" ? "direct" : "scaled";
    const hash_unit = hashUnits.some((u) => u.id === s.hash_unit) ? s.hash_unit : "TH/s";
    const n = Number(s.stats_interval_ms);
    const stats_interval_ms = Number.isFinite(n)
        ? Math.min(MAX_INTERVAL_MS, Math.max(MIN_INTERVAL_MS, Math.trunc(n)))
        : DEFAULT_INTERVAL_MS;
    return {
        pool_url, pool_preset, wallet, worker, target_mode, hash_unit, stats_interval_ms,
        start_minimized: Boolean(s.start_minimized),
        first_run_done: Boolean(s.first_run_done),
    };
}
