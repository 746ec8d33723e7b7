import assert from "node:assert/strict";
import { test } from "node:test";

import { makeTranslate } from "../../src/i18n.js";
import { buildDefaultSettings, buildPoolPresets, buildPoolServers } from "../../src/settings.js";
import { formPoolChoice, intervalFromField, intervalSeconds, settingsFromFields, withAppOptions } from "../../src/settings/form.js";

const en = makeTranslate("en");
const presets = buildPoolPresets(en);
const servers = buildPoolServers(presets, en);
const defaults = buildDefaultSettings(servers);

test("refresh interval: milliseconds to the field and back", () => {
    for (const [ms, seconds] of [[1500, 2], [500, 1], [1499, 1], [2500, 3], [60000, 60]]) assert.equal(intervalSeconds(ms), seconds, `${ms} ms`);
    const cases = [["2", 2000], ["0.2", 500], ["120", 60000], ["", 500], ["1.2345", 1235], ["abc", 1500], ["Infinity", 1500], ["-3", 500]];
    for (const [field, ms] of cases) assert.equal(intervalFromField(field), ms, JSON.stringify(field));
});

test("the pool the form shows", () => {
    const cases = [
        [{ pool_preset: "pool-a-ru-tcp", pool_url: "anything" }, { poolId: "pool-a", serverId: "pool-a-ru-tcp" }],
        [{ pool_preset: "custom", pool_url: "stratum+tcp://vardiff.pool-b.invalid:3373" }, { poolId: "pool-b", serverId: "pool-b-vardiff" }],
        [{ pool_preset: "", pool_url: "stratum+tcp://pool.invalid:7048" }, { poolId: "pool-a", serverId: "pool-a-tcp" }],
        [{ pool_preset: "custom", pool_url: "" }, { poolId: "custom", serverId: "custom" }],
        [{ pool_preset: "retired-server", pool_url: "stratum+tcp://old:1" }, { poolId: "custom", serverId: "retired-server" }],
        // An address differing only in case is not a preset's.
        [{ pool_preset: "custom", pool_url: "STRATUM+TCP://pool.invalid:7048" }, { poolId: "custom", serverId: "custom" }],
    ];
    for (const [s, want] of cases) assert.deepEqual(formPoolChoice(s, presets, servers), want, JSON.stringify(s));
});

test("reading the fields", () => {
    const fields = { poolId: "pool-a", serverId: "pool-a-eu-tcp", address: "ignored", wallet: " ZLV1ABC ", worker: "\u3000", targetMode: "direct", hashUnit: "MH/s", interval: "3", startMinimized: 1 };
    const memory = { ...defaults, first_run_done: true };
    assert.deepEqual(settingsFromFields(memory, fields, presets), {
        ...memory, pool_preset: "pool-a-eu-tcp", pool_url: "stratum+tcp://eu.pool-a.invalid:7048", wallet: "ZLV1ABC", worker: "default",
        target_mode: "direct", hash_unit: "MH/s", stats_interval_ms: 3000, start_minimized: true,
    });
    const custom = settingsFromFields(memory, { ...fields, poolId: "custom", address: " host:1 ", targetMode: "other" }, presets);
    assert.deepEqual([custom.pool_preset, custom.pool_url, custom.target_mode], ["custom", "host:1", "scaled"]);
    // A server of another pool falls back to the chosen pool's first server.
    const other = settingsFromFields(memory, { ...fields, poolId: "pool-b" }, presets);
    assert.deepEqual([other.pool_preset, other.pool_url], ["pool-b-vardiff", "stratum+tcp://vardiff.pool-b.invalid:3373"]);
    const read = settingsFromFields(memory, { ...fields, poolId: "custom", address: "" }, presets);
    assert.deepEqual(withAppOptions(memory, read), { ...memory, hash_unit: "MH/s", stats_interval_ms: 3000, start_minimized: true });
});
