// Build settings: the preset pools' keys, labels and hosts, and the support e-mail address of
// the release notes. The defaults are placeholders under ".invalid"; the first pool's global
// host is the service's built-in default endpoint host (ZLV_DEFAULT_POOL_HOST). build.mjs passes
// them in through esbuild's `define`.
/* global __ZLV_POOLS__, __ZLV_SUPPORT_EMAIL__ */
const PLACEHOLDER_POOLS = {
    first: { key: "pool-a", label: "Pool A", globalHost: "pool.invalid", regionHost: "{region}.pool-a.invalid" },
    second: { key: "pool-b", label: "Pool B", host: "vardiff.pool-b.invalid" },
};

export const BUILD_POOLS = typeof __ZLV_POOLS__ !== "undefined" ? __ZLV_POOLS__ : PLACEHOLDER_POOLS;

export const BUILD_SUPPORT_EMAIL = typeof __ZLV_SUPPORT_EMAIL__ !== "undefined" ? __ZLV_SUPPORT_EMAIL__ : "support@zolva-miner.invalid";
