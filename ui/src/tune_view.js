// The efficiency test block of every GPU card: start, follow, stop, and use a result. The power
// panel draws the cards with an empty ".tune-block" (data-uuid, data-offset) under the core
// controls; this module fills it and polls the tuner's status while a test runs.
import { errorText, invokeCommand } from "./bridge.js";
import { efficiencyText } from "./dashboard/figures.js";
import { formatCount, formatSpeed, formatWatts } from "./format.js";
import {
    fastestRow, mostEfficientRow, problemText, tuneDisabledReason, tuneHint, tuneMining, tuneMinerKey, tuneRowOrder, usableRow,
} from "./tune.js";

const ctx = { doc: null, translate: (t) => t, notify: () => undefined, hooks: null };
const tr = (text, values) => ctx.translate(text, values);

function el(tag, props = {}, ...children) {
    const e = ctx.doc.createElement(tag);
    for (const [k, v] of Object.entries(props)) {
        if (k === "text") e.textContent = v;
        else if (k === "dataset") Object.assign(e.dataset, v);
        else if (k === "class") e.className = v;
        else e.setAttribute(k, v);
    }
    e.append(...children);
    return e;
}

const blocks = () => [...(ctx.doc?.querySelectorAll(".tune-block") ?? [])];
// Compared as data, never built into a selector: a UUID may hold anything.
const blockOf = (uuid) => blocks().find((b) => b.dataset.uuid === uuid) ?? null;

function tuneResultsTable(page, block, rows, useAllowed, offsetLayout) {
    const unit = page.settings?.hash_unit;
    const best = mostEfficientRow(rows);
    const fast = fastestRow(rows);
    const heads = offsetLayout
        ? ["Speed and offset", "Mining speed", "Power", "Efficiency", "Results checked", ""]
        : ["Core speed", "Mining speed", "Power", "Efficiency", ""];
    const body = el("tbody");
    for (const i of tuneRowOrder(rows)) {
        const r = rows[i];
        const mhz = formatCount(r.cap_mhz);
        const first = offsetLayout
            ? tr(r.hold === true ? "{mhz} MHz, +{offset} (5 minutes)" : "{mhz} MHz, +{offset}", { mhz, offset: formatCount(r.offset_mhz) })
            : `${mhz} MHz`;
        const cells = [
            el("td", { text: first, dataset: { tip: tr("Measured core clock: {mhz} MHz", { mhz: formatCount(r.clock_mhz) }) } }),
            el("td", { text: formatSpeed(r.hashrate, unit) }),
            el("td", { text: formatWatts(r.power_w) }),
            el("td", { text: efficiencyText(r.efficiency, unit, tr) }),
        ];
        if (offsetLayout) cells.push(el("td", { text: formatCount(r.checked) }));
        const last = el("td", { class: "tune-last" });
        const tags = [i === best ? tr("Most efficient") : null, i === fast ? tr("Fastest") : null].filter(Boolean);
        if (tags.length) last.append(el("span", { class: "tune-tags", text: tags.join(" · ") }), " ");
        if (r.problem !== null && r.problem !== undefined) {
            last.append(el("span", { class: "tune-problem", text: problemText(r.problem, ctx.translate) }));
        } else if (useAllowed && usableRow(rows, i)) {
            const tip = offsetLayout
                ? tr("Use a core speed of {mhz} MHz with a +{offset} MHz offset on this GPU and save it.", { mhz: r.cap_mhz, offset: r.offset_mhz })
                : tr("Limit this GPU's core speed to {mhz} MHz and save it.", { mhz: r.cap_mhz });
            const use = el("button", { type: "button", class: "tune-use", text: tr("Use"), dataset: { tip } });
            use.addEventListener("click", () => useTuneRow(page, block, r.cap_mhz, offsetLayout ? r.offset_mhz : null));
            last.append(use);
        }
        cells.push(last);
        body.append(el("tr", i === best ? { class: "tune-best" } : {}, ...cells));
    }
    return el("table", { class: "tune-results" }, el("thead", {}, el("tr", {}, ...heads.map((h) => el("th", { text: h ? tr(h) : "" })))), body);
}

export function renderTuneBlock(block, page) {
    const uuid = block.dataset.uuid ?? "";
    const allowsOffset = block.dataset.offset === "1";
    const key = tuneMinerKey(page.catalog, uuid);
    const mining = tuneMining(page.state, key);
    block.dataset.minerKey = key;
    block.dataset.mining = mining ? "1" : "0";
    const record = page.gpuTune;
    const own = record && record.uuid === uuid ? record.status : null;
    const otherRunning = Boolean(record && record.uuid !== uuid && record.status?.state === "running");
    const running = own?.state === "running";

    const parts = [el("h3", { class: "tune-title", text: tr(allowsOffset ? "Find the most efficient settings" : "Find the most efficient core speed") })];
    for (const text of tuneHint(own, allowsOffset, ctx.translate)) parts.push(el("p", { class: "tune-hint hint subtle", text }));
    const rows = Array.isArray(own?.results) ? own.results : [];
    if (rows.length) parts.push(tuneResultsTable(page, block, rows, !running, own.mode === "offset"));
    const buttons = el("div", { class: "tune-buttons" });
    if (running) {
        const stop = el("button", { type: "button", class: "tune-stop", text: tr("Stop the test") });
        stop.addEventListener("click", () => cancelTune());
        buttons.append(stop);
        parts.push(buttons);
    } else {
        const reason = tuneDisabledReason({ mining, otherRunning }, ctx.translate);
        const disabled = !mining || otherRunning || page.gpuPower?.busy === true;
        const add = (cls, text, offsetMode) => {
            const b = el("button", { type: "button", class: cls, text: tr(text) });
            b.disabled = disabled;
            if (reason) b.dataset.tip = reason;
            b.addEventListener("click", () => startTune(page, block, offsetMode));
            buttons.append(b);
        };
        add("tune-start", "Find the most efficient speed", false);
        if (allowsOffset) {
            buttons.append(" ");
            add("tune-start-offset", "Find a safe undervolt", true);
        }
        parts.push(buttons);
        if (reason) parts.push(el("p", { class: "tune-reason hint subtle", text: reason }));
    }
    block.replaceChildren(...parts);
}

// After every state answer: redraw the blocks whose miner key or mining flag changed.
export function refreshTuneBlocks(page) {
    for (const block of blocks()) {
        const key = tuneMinerKey(page.catalog, block.dataset.uuid ?? "");
        const mining = tuneMining(page.state, key) ? "1" : "0";
        if (block.dataset.minerKey !== key || block.dataset.mining !== mining) renderTuneBlock(block, page);
    }
}

function redrawOwn(page) {
    const block = page.gpuTune ? blockOf(page.gpuTune.uuid) : null;
    if (block) renderTuneBlock(block, page);
}

// A saved clock setting as sent back to the tuner: the number, or null when none is saved.
const savedMhz = (v) => (v !== null && Number.isFinite(Number(v)) ? Number(v) : null);

export async function startTune(page, block, offsetMode) {
    const uuid = block.dataset.uuid ?? "";
    const saved = page.gpuPower?.profile?.devices?.[uuid];
    const restoreCapMhz = savedMhz(saved?.core_clock_cap_mhz);
    const restoreOffsetMhz = savedMhz(saved?.core_offset_mhz);
    let offsetCapMhz = null;
    if (offsetMode) {
        const card = block.closest(".power-card");
        if (!card?.querySelector(".power-core-on")?.checked) {
            ctx.notify(tr("Turn on the core speed limit and set the speed you want to run at first."), { kind: "error" });
            return;
        }
        offsetCapMhz = Number(card.querySelector(".power-core")?.value);
    }
    const mode = offsetMode ? "offset" : "cap";
    page.gpuTune = { uuid, status: { mode, state: "running", results: [] } };
    renderTuneBlock(block, page);
    try {
        await invokeCommand("gpu_tune_start", { uuid, minerKey: block.dataset.minerKey ?? "", restoreCapMhz, restoreOffsetMhz, offsetCapMhz });
    } catch (e) {
        page.gpuTune = { uuid, status: { mode, state: "failed", message: errorText(e), results: [], restored: true } };
        redrawOwn(page);
        return;
    }
    pollTuneStatus(page);
}

export function pollTuneStatus(page) {
    if (page.gpuTuneTimer !== null && page.gpuTuneTimer !== undefined) clearInterval(page.gpuTuneTimer);
    let busy = false;
    const timer = setInterval(async () => {
        if (busy) return;
        busy = true;
        try {
            let reply;
            try {
                reply = await invokeCommand("gpu_tune_status");
            } catch {
                return;
            }
            if (!reply || typeof reply !== "object" || !page.gpuTune || page.gpuTuneTimer !== timer) return;
            page.gpuTune.status = reply;
            redrawOwn(page);
            if (reply.state !== "running") {
                clearInterval(timer);
                page.gpuTuneTimer = null;
                // This notice stays English in both languages.
                if (reply.state === "done") ctx.notify("The efficiency test finished.", { kind: "success" });
            }
        } finally {
            busy = false;
        }
    }, 2000);
    page.gpuTuneTimer = timer;
}

export async function cancelTune() {
    try {
        await invokeCommand("gpu_tune_cancel");
        ctx.notify(tr("Stopping the test and putting your core speed back…"), { kind: "success" });
    } catch (e) {
        ctx.notify(errorText(e), { kind: "error" });
    }
}

// Puts a result on the card's sliders (which snap it to their steps), then applies every card.
export async function useTuneRow(page, block, cap, offset) {
    const card = block.closest(".power-card");
    if (!card) return;
    const set = (input, value) => {
        if (!input) return;
        input.disabled = false;
        if (value !== null && value !== undefined) {
            input.value = String(value);
            input.dispatchEvent(new Event("input"));
        }
    };
    const box = card.querySelector(".power-core-on");
    if (box) box.checked = true;
    set(card.querySelector(".power-core"), cap);
    set(card.querySelector(".power-offset"), offset);
    await ctx.hooks?.applyPowerSettings?.(page);
}

// The block's entries among the page's hooks.
export function installTuneView(hooks, { doc, translate, notify }) {
    Object.assign(ctx, { doc, translate, notify, hooks });
    Object.assign(hooks, { renderTuneBlock, refreshTuneBlocks });
}
