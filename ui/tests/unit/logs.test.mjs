import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";

import { buildSupportReport, filterLogLines, logCountText, logLevelOf, redactReport } from "../../src/logs/report.js";

const fixture = (name) => JSON.parse(readFileSync(new URL(`../fixtures/${name}`, import.meta.url), "utf8"));

test("a line's level: the first matching rule, whole words, any case", () => {
    const cases = [
        ["share 12 rejected by pool, will retry", "warn"],
        ["Warning: submit failed", "error"],
        ["pool disconnected, reconnecting", "info"],
        ["INFO mining started", "info"],
        ["[debug] tile batch 4", "debug"],
        ["TRACE enter install_job", "trace"],
        ["fatal: out of memory", "error"],
        ["verifier unavailable", "error"],
        ["a failure in the pool", "error"],
        ["stale share", "warn"],
        ["backoff 5 s", "warn"],
        ["lost link: disconnect", "warn"],
        ["errors=0 warnings=0", "info"],
        ["my_error_code 4", "info"],
        ["WARN but also debug", "warn"],
        ["debug info", "debug"],
        ["", "info"],
    ];
    for (const [line, level] of cases) assert.equal(logLevelOf(line), level, line);
});

test("filtering by level and search text keeps the order", () => {
    const lines = ["INFO pool up", "WARN pool slow", "error: Pool gone", "warn gpu hot", "debug pool tick"];
    assert.deepEqual(filterLogLines(lines, "warn", " POOL "), [{ text: "WARN pool slow", level: "warn" }, { text: "error: Pool gone", level: "error" }]);
    assert.deepEqual(filterLogLines(lines, "all", "").map((l) => l.text), lines);
    assert.deepEqual(filterLogLines(lines, "error", "").map((l) => l.text), ["error: Pool gone"]);
    assert.deepEqual(filterLogLines(lines, "debug", "tick").map((l) => l.level), ["debug"]);
    assert.deepEqual(filterLogLines(lines, "warn", "nothing"), []);
    assert.deepEqual(filterLogLines(null, "all", ""), []);
    assert.equal(logCountText(1, 1), "1 of 1 line shown");
    assert.equal(logCountText(0, 2), "0 of 2 lines shown");
});

const WALLET = "zlv1qq8zk3v6u7m9p2x4c5r8t0w3y6a9d2f5g8h1j4";

test("redaction, rule by rule and in order", () => {
    const cases = [
        [`pay to ${WALLET} now`, "", "pay to zlv1<redacted> now"],
        [`ZLV1${"A".repeat(20)}`, "", "zlv1<redacted>"],
        [`zlv1${"a".repeat(19)}`, "", `zlv1${"a".repeat(19)}`],
        [`xzlv1${"a".repeat(30)}`, "", `xzlv1${"a".repeat(30)}`],
        ["Authorization: Bearer abc.def-123 rest", "", "Authorization: Bearer <redacted> rest"],
        ["authorization :  bearer   tok", "", "authorization :  bearer   <redacted>"],
        [`token: "s3cr3t" next`, "", `token=<redacted>" next`],
        ["password='hunter2',x", "", "password=<redacted>',x"],
        ["API_KEY = abc123", "", "API_KEY=<redacted>"],
        ["api-key:zz apikey=yy", "", "api-key=<redacted> apikey=<redacted>"],
        ["secret=a pass=b wallet: c", "", "secret=<redacted> pass=<redacted> wallet=<redacted>"],
        ["mytoken=abc tokens=x", "", "mytoken=abc tokens=x"],
        // A key at a line's end keeps the next line whole.
        ["Authorization: Bearer\n2026-11-13 pool up", "", "Authorization: Bearer\n2026-11-13 pool up"],
        ["token:\n2026-11-13 pool up", "", "token:\n2026-11-13 pool up"],
        ["token:\tx\npass = y", "", "token=<redacted>\npass=<redacted>"],
        ["C:\\Users\\ann\\AppData\\log.txt", "", "C:\\Users\\<user>\\AppData\\log.txt"],
        ["d://USERS//bob's file", "", "d://USERS//<user>'s file"],
        ["/home/ann/.local/share", "", "/home/<user>/.local/share"],
        ["at /home/ann", "", "at /home/<user>"],
        ["GPU-5f1c2a9e-1b2c-4d5e-8f90-a1b2c3d4e5f6 ok", "", "GPU-<id> ok"],
        ["GPU-5f1c2a9e-0001", "", "GPU-5f1c2a9e-0001"],
        ["rig Rig7 and rig7 and RIG7", "Rig7", "rig <worker> and rig7 and RIG7"],
        ["  spaced  ", "  spaced  ", "  <worker>  "],
        ["default worker default", "Default", "default worker default"],
        ["ab abc", "ab", "ab abc"],
        // A worker inside a wallet: the wallet goes first and takes the name with it.
        [`${WALLET} qq8zk3`, "qq8zk3", "zlv1<redacted> <worker>"],
        // Worker names are literal text, not patterns.
        ["a.b axb $& .*", "a.b", "<worker> axb $& .*"],
        ["x$&y $& ", "$&y", "x<worker> $& "],
        ["(((((a", "(((", "<worker>((a"],
        // Credentials in an address: all of the user part goes, scheme, host and port stay.
        ["pool stratum+tcp://user:pw@host:3333 up", "", "pool stratum+tcp://<redacted>@host:3333 up"],
        [`stratum+ssl://${WALLET}.rig7:x@pool.invalid:7048`, "rig7", "stratum+ssl://<redacted>@pool.invalid:7048"],
        ["https://u:p@ss@host:8/p?q=a@b", "", "https://<redacted>@host:8/p?q=a@b"],
        ["http://host:80/path@x mail a@b", "", "http://host:80/path@x mail a@b"],
        [`{"url":"stratum+tcp://host:3333","to":"a@b"}`, "", `{"url":"stratum+tcp://host:3333","to":"a@b"}`],
        // Quoted keys: the key and the quotes stay, the value goes (escaped quotes included).
        [`{"pass":"hunter2","password": "x y","user":"bob"}`, "", `{"pass":"<redacted>","password": "<redacted>","user":"bob"}`],
        [`"token":"a\\"b" 'Access_Token' : 'q' "passwd":"z"`, "", `"token":"<redacted>" 'Access_Token' : '<redacted>' "passwd":"<redacted>"`],
        [`"x-auth-token":"t","api_key":"k","client_secret":"s","pass":""`, "", `"x-auth-token":"<redacted>","api_key":"<redacted>","client_secret":"<redacted>","pass":""`],
        [`"token": "open\n2026-11-13 pool up"`, "", `"token": "<redacted>\n2026-11-13 pool up"`],
        [`"token":\n"2026-11-13 pool up"`, "", `"token":\n"2026-11-13 pool up"`],
        // Joined keys, and ordinary words that only look like them.
        ["access_token=abc x-auth-token: t DB_PASSWORD=p secret_key: s passwd=z", "",
            "access_token=<redacted> x-auth-token=<redacted> DB_PASSWORD=<redacted> secret_key=<redacted> passwd=<redacted>"],
        ["access_token=\n2026-11-13 pool up", "", "access_token=\n2026-11-13 pool up"],
        ["tokens accepted, passed 3, keyboard=us, key_count=3 monkey=1 pass_count wallet_name=w", "",
            "tokens accepted, passed 3, keyboard=us, key_count=3 monkey=1 pass_count wallet_name=w"],
    ];
    for (const [input, worker, want] of cases) assert.equal(redactReport(input, worker), want, input);
});

test("hostile redaction inputs: nothing private survives, nothing hangs", () => {
    const long = `token=${"a".repeat(100_000)}`;
    assert.equal(redactReport(long, ""), "token=<redacted>");
    const spaces = `authorization:${" ".repeat(50_000)}x`;
    const t0 = Date.now();
    redactReport(spaces, "");
    redactReport(`C:${"\\".repeat(50_000)}`, "");
    redactReport(`zlv1${"a".repeat(100_000)}!`, "");
    redactReport(`${"a-".repeat(50_000)}=`, "");
    redactReport(`${"://".repeat(50_000)} ://${"a".repeat(100_000)}`, "");
    redactReport(`"token":"${"\\".repeat(100_000)}`, "");
    assert.ok(Date.now() - t0 < 5000);
    // A secret's key in another case, a Windows path inside quotes, the Linux rule after the Windows one.
    assert.equal(redactReport(`Token="x" "C:\\Users\\Ann Lee\\f" '/home/ann lee/x'`, ""), `Token=<redacted>" "C:\\Users\\<user> Lee\\f" '/home/<user> lee/x'`);
    // Redacted markers are not undone or widened by a worker named like them.
    assert.equal(redactReport(`${WALLET} /home/ann`, "user"), "zlv1<redacted> /home/<<worker>>");
});

const SUPPORT = { app_version: "0.1.7", os: "Windows 11 Pro 23H2 (build 22631)" };
const NOW = Date.UTC(2026, 10, 13, 8, 5, 9, 123);

test("the support report from the fixtures at a fixed time", () => {
    const state = fixture("state.json");
    const catalog = fixture("catalog.json");
    const lines = [...fixture("logs.json").lines, `worker Rig7 wallet=${WALLET} at C:\\Users\\ann\\x`];
    const want = [
        "Zolva Miner support report",
        "Created: 2026-11-13T08:05:09.123Z",
        "App: 0.1.7",
        "System: Windows 11 Pro 23H2 (build 22631)",
        "Miner: mining",
        "Pool: stratum+tcp://pool.invalid:7048 (connected)",
        "Shares: accepted 17, duplicate 0, not_sent 0, pending 1, rejected 1, stale 1, unanswered 0",
        "GPUs (ready):",
        "  - NVIDIA GeForce RTX 5090 · cc 12.0 · 32 GB · driver 581.57 · supported",
        "  - NVIDIA GeForce RTX 5080 · cc 12.0 · 16 GB · driver 581.57 · supported",
        "  - NVIDIA GeForce RTX 3060 · cc 8.6 · 12 GB · driver 581.57 · unsupported (arch-not-built)",
        "  NVIDIA GeForce RTX 5090: 4.20 TH/s, mining",
        "  NVIDIA GeForce RTX 5080: 2.60 TH/s, mining",
        "Warnings: none",
        "Log (4 lines):",
        "[1797000000] pool connected to stratum+tcp://pool.invalid:7048",
        "[1797000001] new job 7f3a height 18234",
        "mining start accepted",
        "worker <worker> wallet=<redacted> at C:\\Users\\<user>\\x",
    ].join("\n");
    assert.equal(buildSupportReport(SUPPORT, state, catalog, lines, "Rig7", NOW), want);
});

test("the support report with missing parts", () => {
    const state = { phase: "idle", pool: { endpoint: "stratum+tcp://p.invalid:1", connected: false }, shares: { accepted: "3", rejected: 2 },
        miners: [{ hashrate: 0, last_error: "CUDA error 700" }], warnings: ["pool login refused", ""] };
    assert.equal(buildSupportReport({}, state, {}, ["one"], "", NOW), [
        "Zolva Miner support report", "Created: 2026-11-13T08:05:09.123Z", "App: unknown", "System: unknown", "Miner: idle",
        "Pool: stratum+tcp://p.invalid:1 (not connected)", "Shares: rejected 2", "GPUs (unknown):", "  none",
        "  gpu: 0 H/s · last error: CUDA error 700", "Warnings: ", "  - pool login refused", "Log (1 line):", "one",
    ].join("\n"));
    const none = buildSupportReport(null, null, { catalog_status: "unavailable", detail: "no driver", devices: [{ vram_bytes: 0 }] }, [], "", NOW).split("\n");
    assert.deepEqual(none.slice(4), ["Miner: unknown", "Pool: none", "Shares: none", "GPUs (unavailable):", "  - Unknown GPU · cc ? · VRAM unknown · driver ? · ?", "Warnings: none", "Log (0 lines):"]);
    assert.deepEqual(buildSupportReport(null, null, { detail: "no driver" }, [], "", NOW).split("\n").slice(7, 9), ["GPUs (unknown):", "  none (no driver)"]);
});
