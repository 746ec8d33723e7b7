import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { notes, openPage, startRig } from "./rig.mjs";

let rig;
before(async () => { rig = await startRig(); });
after(async () => { await rig?.stop(); });

const WALLET = "zlv1qq8zk3v6u7m9p2x4c5r8t0w3y6a9d2f5g8h1j4";
const UI_JSON = { version: 1, selected_device: null, window: null, settings: { first_run_done: true, wallet: WALLET, worker: "Rig7", stats_interval_ms: 2000 } };
const shown = (t) => t.page.$$eval("#logs > div", (ds) => ds.map((d) => `${d.className}|${d.textContent}`));
const setLogs = (t, lines) => t.fake((l) => { window.__fake.logs = l; }, lines);
const enterLogs = async (t) => {
    await t.page.click("#tabLogs");
    await t.settle();
};

test("the log box: levels, filter and search, the count line, hostile lines as text", async () => {
    const hostile = `<img src=x onerror="window.__pwned=1"> failed`;
    const t = await openPage(rig, { ui: UI_JSON });
    await setLogs(t, ["INFO pool connected", "share rejected, retry in 5 s", "Warning: submit failed", "pool disconnected", hostile, "debug Pool tick"]);
    await t.page.clock.runFor(2500);
    await enterLogs(t);
    assert.deepEqual(await shown(t), [
        "log-line level-info|INFO pool connected",
        "log-line level-warn|share rejected, retry in 5 s",
        "log-line level-error|Warning: submit failed",
        "log-line level-info|pool disconnected",
        `log-line level-error|${hostile}`,
        "log-line level-debug|debug Pool tick",
    ]);
    assert.deepEqual(await t.page.evaluate(() => [document.querySelectorAll("img").length, window.__pwned ?? null]), [0, null]);
    assert.equal(await t.page.textContent("#logCount"), "6 of 6 lines shown");
    await t.page.selectOption("#logLevel", "warn");
    await t.page.fill("#logSearch", "pool");
    assert.deepEqual(await shown(t), ["log-empty subtle|No lines match the filter."]);
    await t.page.fill("#logSearch", "RETRY");
    assert.deepEqual(await shown(t), ["log-line level-warn|share rejected, retry in 5 s"]);
    assert.equal(await t.page.textContent("#logCount"), "1 of 6 lines shown");
    await setLogs(t, ["only one"]);
    await t.page.selectOption("#logLevel", "all");
    await t.page.fill("#logSearch", "");
    await t.page.clock.runFor(2500);
    assert.equal(await t.page.textContent("#logCount"), "1 of 1 line shown");
    await setLogs(t, []);
    await t.page.clock.runFor(2500);
    assert.equal(await t.page.textContent("#logs"), "No log lines yet.");
    await t.close();
});

test("the line count polls at once with its tail", async () => {
    const t = await openPage(rig, { ui: UI_JSON });
    assert.deepEqual((await t.calls()).filter((c) => c.name === "api_logs").map((c) => c.args), [{ tail: 500 }]);
    await enterLogs(t);
    await t.page.selectOption("#logTail", "1000");
    await t.settle();
    const calls = (await t.calls()).filter((c) => c.name === "api_logs");
    assert.deepEqual(calls.at(-1).args, { tail: 1000 });
    assert.equal(calls.length, 2);
    await t.page.clock.runFor(2500);
    assert.deepEqual((await t.calls()).filter((c) => c.name === "api_logs").at(-1).args, { tail: 1000 });
    await t.close();
});

test("auto-scroll unticks when the reader scrolls up; new lines then keep the place", async () => {
    const t = await openPage(rig, { ui: UI_JSON });
    await setLogs(t, [...Array(300)].map((_, i) => `line ${i}`));
    await t.page.clock.runFor(2500);
    await enterLogs(t);
    const gap = () => t.page.$eval("#logs", (b) => b.scrollHeight - b.scrollTop - b.clientHeight);
    assert.ok((await gap()) <= 1);
    const top = await t.page.$eval("#logs", (b) => {
        b.scrollTop -= 100;
        return b.scrollTop;
    });
    await t.page.waitForFunction(() => document.getElementById("logFollow").checked === false);
    await t.fake(() => window.__fake.logs.push("line 300", "line 301"));
    await t.page.clock.runFor(2500);
    assert.equal(await t.page.textContent("#logs > div:last-child"), "line 301");
    assert.equal(await t.page.$eval("#logs", (b) => b.scrollTop), top);
    // Ticking it again goes to the end, and new lines follow.
    await t.page.check("#logFollow");
    assert.ok((await gap()) <= 1);
    await t.fake(() => window.__fake.logs.push("line 302"));
    await t.page.clock.runFor(2500);
    assert.ok((await gap()) <= 1);
    await t.close();
});

test("a selection in the log box survives polls", async () => {
    const t = await openPage(rig, { ui: UI_JSON });
    await enterLogs(t);
    const selected = await t.page.evaluate(() => {
        const range = document.createRange();
        range.selectNodeContents(document.querySelector("#logs > div"));
        getSelection().removeAllRanges();
        getSelection().addRange(range);
        return getSelection().toString();
    });
    await t.fake(() => window.__fake.logs.push("another line"));
    await t.page.clock.runFor(5000);
    assert.equal(await t.page.evaluate(() => getSelection().toString()), selected);
    assert.equal(await t.page.$$eval("#logs > div", (ds) => ds.length), 3);
    await t.close();
});

const REPORT_TAIL = [
    "Warnings: none",
    "Log (2 lines):",
    "[1797000000] pool connected to stratum+tcp://pool.invalid:7048",
    "worker <worker> pays zlv1<redacted> token=<redacted> /home/<user>/x",
];

async function copyReport(t) {
    await setLogs(t, ["[1797000000] pool connected to stratum+tcp://pool.invalid:7048", `worker Rig7 pays ${WALLET} token: abc /home/ann/x`, "debug noise"]);
    await t.page.clock.runFor(2500);
    await enterLogs(t);
    await t.page.fill("#logSearch", " "); // blank: everything
    await t.page.selectOption("#logLevel", "info");
    await t.page.click("#copyLogsBtn");
    await t.settle();
}

test("Copy for support: the report on the clipboard, private details hidden", async () => {
    const t = await openPage(rig, { ui: UI_JSON });
    await t.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: rig.url });
    await copyReport(t);
    assert.deepEqual(await notes(t), ["success|Copied a support report with 2 log lines. Wallet addresses, your worker name, and your Windows user name are hidden."]);
    const text = await t.page.evaluate(() => navigator.clipboard.readText());
    const lines = text.split("\n");
    const now = await t.page.evaluate(() => Date.now());
    assert.deepEqual(lines.slice(0, 5), ["Zolva Miner support report", `Created: ${new Date(now).toISOString()}`, "App: 0.1.7", "System: Linux", "Miner: mining"]);
    assert.deepEqual(lines.slice(-4), REPORT_TAIL);
    assert.ok(!text.includes(WALLET) && !text.includes("Rig7") && !text.includes("ann"));
    assert.ok((await t.names()).includes("support_info"));
    await t.close();
});

test("Copy for support without the clipboard interface: the hidden text area and the copy command", async () => {
    const t = await openPage(rig, { ui: UI_JSON });
    await t.page.evaluate(() => {
        Object.defineProperty(Navigator.prototype, "clipboard", { get: () => undefined, configurable: true });
        window.__copied = [];
        document.addEventListener("copy", (e) => window.__copied.push({ value: e.target.value, readOnly: e.target.readOnly, tag: e.target.tagName }));
    });
    await t.fake(() => window.__fake.setReply("support_info", { error: "registry unreadable" }));
    await copyReport(t);
    const copied = await t.page.evaluate(() => window.__copied);
    assert.equal(copied.length, 1);
    assert.deepEqual([copied[0].tag, copied[0].readOnly], ["TEXTAREA", true]);
    assert.deepEqual(copied[0].value.split("\n").slice(2, 4), ["App: unknown", "System: unknown"]);
    assert.deepEqual(copied[0].value.split("\n").slice(-4), REPORT_TAIL);
    assert.equal(await t.page.$$eval("textarea", (ts) => ts.length), 0);
    assert.deepEqual(await notes(t), ["success|Copied a support report with 2 log lines. Wallet addresses, your worker name, and your Windows user name are hidden."]);
    // A copy command that reports failure.
    await t.page.evaluate(() => { document.execCommand = () => false; });
    await t.page.click("#copyLogsBtn");
    await t.settle();
    assert.ok((await notes(t)).includes("error|Could not copy the support report: clipboard unavailable"));
    assert.equal(await t.page.$$eval("textarea", (ts) => ts.length), 0);
    await t.close();
});

test("Open log folder: opened, the folder's path, or the first failure", async () => {
    const t = await openPage(rig, { ui: UI_JSON });
    await enterLogs(t);
    await t.page.click("#openLogsBtn");
    await t.settle();
    assert.deepEqual(await notes(t), ["success|Opened /tmp/zolva/logs"]);
    await t.fake(() => window.__fake.setReply("open_log_folder", { error: "the file manager could not open /tmp/zolva/logs (code 2)" }));
    await t.page.click("#openLogsBtn");
    await t.settle();
    assert.equal((await notes(t)).at(-1), "error|Could not open the folder. Log folder: /tmp/zolva/logs");
    await t.fake(() => window.__fake.setReply("log_folder_path", { error: "no state directory" }));
    await t.page.click("#openLogsBtn");
    await t.settle();
    assert.equal((await notes(t)).at(-1), "error|Could not open the log folder: the file manager could not open /tmp/zolva/logs (code 2)");
    await t.fake(() => window.__fake.setReply("log_folder_path", { value: "" }));
    // The earlier notes go, so that the one checked below is this press's own.
    await t.page.evaluate(() => document.querySelectorAll("#notifications .notification").forEach((n) => n.remove()));
    await t.page.click("#openLogsBtn");
    await t.settle();
    assert.equal((await notes(t)).at(-1), "error|Could not open the log folder: the file manager could not open /tmp/zolva/logs (code 2)");
    await t.close();
});

test("one shown line: the singular in the report and the notification", async () => {
    const t = await openPage(rig, { ui: { ...UI_JSON, settings: { ...UI_JSON.settings, worker: "ab" } } });
    await t.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: rig.url });
    await setLogs(t, ["rig ab ready"]);
    await t.page.clock.runFor(2500);
    await enterLogs(t);
    await t.page.click("#copyLogsBtn");
    await t.settle();
    assert.deepEqual(await notes(t), ["success|Copied a support report with 1 log line. Wallet addresses, your worker name, and your Windows user name are hidden."]);
    assert.deepEqual((await t.page.evaluate(() => navigator.clipboard.readText())).split("\n").slice(-2), ["Log (1 line):", "rig ab ready"]);
    await t.close();
});
