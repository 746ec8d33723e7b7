// The Logs view on the document: the box and its count line, the toolbar, following the end,
// and the two buttons (the support report on the clipboard, the log folder). Log lines only
// ever become text.
import { errorText } from "../bridge.js";
import { hasSelectionIn } from "../selection.js";
import { buildSupportReport, filterLogLines, logCountText } from "./report.js";

const NEAR_BOTTOM_PX = 28;
const UNFOLLOW_PX = 48;
const below = (box) => box.scrollHeight - box.scrollTop - box.clientHeight;

function shownLines(ctx) {
    const { doc, page } = ctx;
    return filterLogLines(page.logs, doc.getElementById("logLevel")?.value ?? "all", doc.getElementById("logSearch")?.value ?? "");
}

export function renderLogView(ctx) {
    const { doc, page, translate } = ctx;
    const box = doc.getElementById("logs");
    if (!box || hasSelectionIn(box)) return;
    const nearBottom = below(box) <= NEAR_BOTTOM_PX;
    const shown = shownLines(ctx);
    const total = Array.isArray(page.logs) ? page.logs.length : 0;
    if (!shown.length) {
        const empty = doc.createElement("div");
        empty.className = "log-empty subtle";
        empty.textContent = translate(total > 0 ? "No lines match the filter." : "No log lines yet.");
        box.replaceChildren(empty);
    } else {
        box.replaceChildren(...shown.map((l) => {
            const line = doc.createElement("div");
            line.className = `log-line level-${l.level}`;
            line.textContent = l.text;
            return line;
        }));
    }
    const count = doc.getElementById("logCount");
    if (count) count.textContent = logCountText(shown.length, total);
    const follow = doc.getElementById("logFollow");
    if (follow?.checked && (nearBottom || page.view === "logs")) box.scrollTop = box.scrollHeight;
}

// The text on the clipboard. WebKit lets a page write to the clipboard only while it handles
// the click that asked for it, so the write starts at once with a clipboard item whose text is
// still being made (`text` may be a promise). Without clipboard items the text is written once
// it is ready; without the clipboard interface, through a hidden text area and the document's
// copy command.
export async function copyText(doc, text) {
    const win = doc.defaultView;
    const clipboard = win?.navigator?.clipboard;
    if (clipboard && typeof clipboard.write === "function" && typeof win.ClipboardItem === "function") {
        const blob = Promise.resolve(text).then((t) => new win.Blob([t], { type: "text/plain" }));
        await clipboard.write([new win.ClipboardItem({ "text/plain": blob })]);
        return;
    }
    const ready = await text;
    if (clipboard && typeof clipboard.writeText === "function") {
        await clipboard.writeText(ready);
        return;
    }
    const area = doc.createElement("textarea");
    area.readOnly = true;
    area.value = ready;
    area.className = "offscreen-copy";
    doc.body.append(area);
    let copied = false;
    try {
        area.select();
        copied = doc.execCommand("copy") === true;
    } finally {
        area.remove();
    }
    if (!copied) throw new Error("clipboard unavailable");
}

export async function copySupportReport(ctx) {
    const { doc, page, translate, notify } = ctx;
    const lines = shownLines(ctx).map((l) => l.text);
    // Made while the clipboard write is already under way (see copyText).
    const report = (async () => {
        let info = {};
        try {
            info = await ctx.invoke("support_info");
        } catch {
            info = {};
        }
        return buildSupportReport(info, page.state ?? {}, page.catalog ?? {}, lines, page.settings?.worker, ctx.now());
    })();
    try {
        await copyText(doc, report);
    } catch (e) {
        notify(translate("Could not copy the support report: {error}", { error: errorText(e) }), { kind: "error" });
        return;
    }
    const n = lines.length;
    notify(translate(n === 1
        ? "Copied a support report with {n} log line. Wallet addresses, your worker name, and your Windows user name are hidden."
        : "Copied a support report with {n} log lines. Wallet addresses, your worker name, and your Windows user name are hidden.", { n }), { kind: "success" });
}

export async function openLogFolder(ctx) {
    const { translate, notify } = ctx;
    try {
        const path = await ctx.invoke("open_log_folder");
        notify(translate("Opened {path}", { path: String(path ?? "") }), { kind: "success" });
        return;
    } catch (first) {
        let path = "";
        try {
            path = await ctx.invoke("log_folder_path");
        } catch {
            path = "";
        }
        path = typeof path === "string" ? path : "";
        if (path !== "") notify(translate("Could not open the folder. Log folder: {path}", { path }), { kind: "error" });
        else notify(translate("Could not open the log folder: {error}", { error: errorText(first) }), { kind: "error" });
    }
}

// The toolbar. `pollLogs` fetches at once with the tail just chosen.
export function setupLogControls(ctx, pollLogs) {
    const { doc } = ctx;
    const $ = (id) => doc.getElementById(id);
    const box = $("logs");
    const follow = $("logFollow");
    $("logTail")?.addEventListener("change", () => pollLogs());
    $("logLevel")?.addEventListener("change", () => renderLogView(ctx));
    $("logSearch")?.addEventListener("input", () => renderLogView(ctx));
    follow?.addEventListener("change", () => {
        if (follow.checked && box) box.scrollTop = box.scrollHeight;
    });
    box?.addEventListener("scroll", () => {
        if (follow?.checked && below(box) > UNFOLLOW_PX) follow.checked = false;
    });
    $("copyLogsBtn")?.addEventListener("click", () => copySupportReport(ctx));
    $("openLogsBtn")?.addEventListener("click", () => openLogFolder(ctx));
}
