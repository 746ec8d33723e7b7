import assert from "node:assert/strict";
import { test } from "node:test";

import { RELEASE_NOTES, SEEN_VERSION_KEY, checkWhatsNew, compareVersions, errorSentence, releasesToShow } from "../../src/updates.js";

const HAN = /\p{Script=Han}/u;

test("versions compare part by part as numbers, a missing part counting as 0", () => {
    const cases = [
        ["0.1.10", "0.1.9", 1],
        ["0.1.9", "0.1.10", -1],
        ["0.2", "0.2.0", 0],
        ["1", "0.9.9", 1],
        ["0.1.7", "0.1.7", 0],
        ["", "0.0", 0],
    ];
    for (const [a, b, want] of cases) assert.equal(compareVersions(a, b), want, `${a} vs ${b}`);
});

test("which releases to offer", () => {
    const versions = (rs) => rs.map((r) => r.version);
    const cases = [
        ["0.1.4", "0.1.7", false, ["0.1.7", "0.1.6", "0.1.5"]],
        ["0.1.7", "0.1.7", true, []],
        [null, "0.1.7", true, ["0.1.7"]],
        [null, "0.1.7", false, []],
        ["0.1.4", "", true, []],
        // A downgrade offers nothing newer than what runs.
        ["0.1.7", "0.1.5", false, []],
    ];
    for (const [seen, current, afterUpdate, want] of cases) assert.deepEqual(versions(releasesToShow(seen, current, afterUpdate)), want, `${seen} -> ${current} ${afterUpdate}`);
});

function store(seen, { failRead = false, failWrite = false } = {}) {
    const data = new Map(seen === null ? [] : [[SEEN_VERSION_KEY, seen]]);
    return {
        data,
        getItem(k) {
            if (failRead) throw new Error("denied");
            return data.has(k) ? data.get(k) : null;
        },
        setItem(k, v) {
            if (failWrite) throw new Error("quota");
            data.set(k, String(v));
        },
    };
}

test("start-up's offer: what is shown and what is stored", () => {
    const cases = [
        { name: "seen 0.1.4", seen: "0.1.4", args: ["0.1.7", false, false], shown: ["0.1.7", "0.1.6", "0.1.5"], stored: "0.1.7" },
        { name: "fresh installation", seen: null, args: ["0.1.7", false, false], shown: [], stored: "0.1.7" },
        { name: "after an update, nothing seen", seen: null, args: ["0.1.7", true, false], shown: ["0.1.7"], stored: "0.1.7" },
        { name: "quiet before setup", seen: "0.1.4", args: ["0.1.7", false, true], shown: [], stored: "0.1.7" },
        { name: "support_info failed", seen: "0.1.4", args: [undefined, true, false], shown: [], stored: "0.1.4" },
        { name: "unreadable store", seen: "0.1.4", opts: { failRead: true }, args: ["0.1.7", true, false], shown: ["0.1.7"], stored: "0.1.7" },
        { name: "unwritable store", seen: "0.1.4", opts: { failWrite: true }, args: ["0.1.7", false, false], shown: ["0.1.7", "0.1.6", "0.1.5"], stored: "0.1.4" },
    ];
    for (const c of cases) {
        const s = store(c.seen, c.opts);
        const shows = [];
        checkWhatsNew(...c.args, { storage: s, show: (rs) => shows.push(rs.map((r) => r.version)) });
        assert.deepEqual(shows, c.shown.length ? [c.shown] : [], c.name);
        assert.equal(s.data.get(SEEN_VERSION_KEY) ?? null, c.stored, c.name);
    }
    // No store at all.
    assert.deepEqual(checkWhatsNew("0.1.7", true, false, { storage: null, show: () => {} }).map((r) => r.version), ["0.1.7"]);
});

test("the release table: newest first, a Chinese line for every English one, the support address a placeholder", () => {
    const versions = RELEASE_NOTES.map((r) => r.version);
    assert.deepEqual(versions, ["0.1.7", "0.1.6", "0.1.5", "0.1.4", "0.1.3", "0.1.2", "0.1.1", "0.1.0"]);
    for (let i = 1; i < RELEASE_NOTES.length; i++) assert.equal(compareVersions(versions[i - 1], versions[i]), 1);
    for (const r of RELEASE_NOTES) {
        assert.equal(r.zh.length, r.en.length, r.version);
        for (const line of r.zh) assert.match(line, HAN, `${r.version}: ${line}`);
    }
    const support = RELEASE_NOTES.find((r) => r.version === "0.1.1");
    assert.match(support.en[1], /support@zolva-miner\.invalid/);
    assert.match(support.zh[1], /support@zolva-miner\.invalid/);
});

test("native errors become sentences", () => {
    const cases = [
        ["the downloaded update does not match its signature", "The downloaded update does not match its signature."],
        ["Zolva Miner can't replace itself in this folder (denied). Download the new version from x.invalid instead.", "Zolva Miner can't replace itself in this folder (denied). Download the new version from x.invalid instead."],
        ["über", "Über."],
    ];
    for (const [raw, want] of cases) assert.equal(errorSentence(raw), want, raw);
});
