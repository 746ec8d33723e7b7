// The dashboard drawn into the document: the phase badge, the connection line, every figure,
// the GPU table, the warnings as notifications and the history charts. Outside texts (GPU
// names, pool addresses, warnings, native errors) only ever become text nodes.
import { NA, formatCelsius, formatCount, formatDuration, formatPercent, formatSpeed, formatWatts, isRunningPhase, parseStableId } from "../format.js";
import { SERIES } from "../history.js";
import { hasSelectionIn } from "../selection.js";
import { CHART_RANGES, chartOf, chartRangeOf, chartWindow, nearestPoint, pointXY, readoutLeft, readoutText, BOX } from "./charts.js";
import { connectionText, devicesCountText, efficiencyText, feeRows, lostSharesText, rejectRateText, splitEfficiency } from "./figures.js";
import { deviceStatusText, isMinable, phaseLabel, reasonText, shortPoolName } from "./model.js";
import { setGpuRunning } from "./flows.js";

const COLUMNS = 13;

function put(ctx, id, value, placeholder = NA) {
    const el = ctx.doc.getElementById(id);
    if (!el) return null;
    el.textContent = value === null || value === undefined || value === "" ? placeholder : String(value);
    return el;
}

export function renderPhase(ctx, state) {
    const { doc, translate } = ctx;
    const phase = typeof state?.phase === "string" && state.phase !== "" ? state.phase : "idle";
    const connecting = phase === "mining" && state?.pool?.connected === false;
    const badge = doc.getElementById("phaseBadge");
    if (badge) {
        badge.dataset.phase = connecting ? "starting" : phase;
        badge.textContent = translate(connecting ? "Connecting" : phaseLabel(phase));
    }
    const running = isRunningPhase(phase);
    const start = doc.getElementById("startBtn");
    const stop = doc.getElementById("stopBtn");
    if (start) {
        start.hidden = running;
        start.disabled = running;
    }
    if (stop) {
        stop.hidden = !running;
        stop.disabled = !running;
    }
}

export function writeConnectionLine(ctx, line) {
    const { page, translate } = ctx;
    const pool = shortPoolName(page.state?.pool?.endpoint, ctx.poolServers);
    line.textContent = connectionText(page.state, page.settings.wallet !== "", pool, translate);
}

function writeEfficiency(ctx, id, text) {
    const el = ctx.doc.getElementById(id);
    if (!el) return;
    const split = splitEfficiency(text, ctx.translate);
    if (!split) {
        el.textContent = text;
        return;
    }
    const unit = ctx.doc.createElement("small");
    unit.className = "stat-unit";
    unit.textContent = split.unit;
    el.replaceChildren(ctx.doc.createTextNode(split.plain), unit);
}

function setTipExtra(ctx, id, extra) {
    const row = ctx.doc.getElementById(id)?.closest("[data-tip]");
    if (!row) return;
    if (extra) row.dataset.tipExtra = extra;
    else delete row.dataset.tipExtra;
}

export function renderDashboard(ctx, model) {
    const { page, translate } = ctx;
    const t = model.aggregate;
    const unit = page.settings.hash_unit;
    const speed = formatSpeed(t.hashrate, unit);
    put(ctx, "poolEndpoint", t.poolEndpoint);
    put(ctx, "poolName", shortPoolName(t.poolEndpoint, ctx.poolServers));
    put(ctx, "height", t.height);
    put(ctx, "jobAge", t.jobAgeSeconds === null ? null : translate("{time} ago", { time: formatDuration(t.jobAgeSeconds) }));
    put(ctx, "uptime", formatDuration(t.uptimeSeconds));
    for (const id of ["hashrate", "kpiHashrate", "sparkHashrateNow"]) put(ctx, id, speed);
    const sh = model.shares;
    for (const [id, n] of [["accepted", sh.accepted], ["acceptedDetail", sh.accepted], ["rejected", sh.rejected], ["stale", sh.stale], ["unknown", sh.duplicate], ["pending", sh.pending], ["notSent", sh.notSent], ["unanswered", sh.unanswered]]) put(ctx, id, formatCount(n));
    put(ctx, "rejectRate", rejectRateText(sh));
    put(ctx, "lostShares", lostSharesText(sh, translate));
    const fee = feeRows(t, page.devFeeWallet, page.settings.wallet, translate);
    put(ctx, "feeRatio", fee.ratio);
    put(ctx, "feeDeficit", fee.deficit);
    put(ctx, "kpiFeeActive", fee.active);
    setTipExtra(ctx, "feeRatio", fee.extra.ratio);
    setTipExtra(ctx, "feeDeficit", fee.extra.deficit);
    setTipExtra(ctx, "kpiFeeActive", fee.extra.active);
    const temp = t.maxTemperature === null ? NA : formatCelsius(t.maxTemperature);
    const vram = t.maxMemoryTemperature === null ? NA : formatCelsius(t.maxMemoryTemperature);
    const power = t.power > 0 ? formatWatts(t.power) : NA;
    for (const [ids, text] of [[["kpiTemp", "sparkTempNow"], temp], [["kpiVramTemp", "sparkVramNow"], vram], [["kpiPower", "sparkPowerNow"], power]]) for (const id of ids) put(ctx, id, text);
    put(ctx, "kpiUtil", t.avgUtilization === null ? NA : formatPercent(t.avgUtilization));
    const efficiency = efficiencyText(t.efficiency, unit, translate);
    writeEfficiency(ctx, "kpiEfficiency", efficiency);
    put(ctx, "sparkEfficiencyNow", efficiency);
    put(ctx, "kpiDevices", devicesCountText(t, translate), "");
    drawCharts(ctx);
    renderDeviceTable(ctx, model);
}

function cell(doc, text, className) {
    const td = doc.createElement("td");
    td.textContent = text;
    if (className) td.className = className;
    return td;
}

const reading = (v, format) => (v === null || v === undefined ? NA : format(v));

const STATUS_CLASS = { supported: "status-supported", experimental: "status-experimental", unsupported: "status-unsupported" };

// The polls redraw the table several times a second, and a button made anew between the press
// and the release of a click loses that click: no redraw while a press inside the table lasts.
const watched = new WeakSet();
const pressed = new WeakSet();
function pressHeld(doc, body) {
    if (!watched.has(body)) {
        watched.add(body);
        body.addEventListener("pointerdown", (e) => { if (e.button === 0) pressed.add(body); });
        const release = () => pressed.delete(body);
        doc.addEventListener("pointerup", release, true);
        doc.addEventListener("pointercancel", release, true);
    }
    return pressed.has(body);
}

export function renderDeviceTable(ctx, model) {
    const { doc, page, translate } = ctx;
    const body = doc.getElementById("deviceTableBody");
    if (!body || pressHeld(doc, body) || hasSelectionIn(body)) return;
    const rows = model.devices;
    if (!rows.length) {
        const td = cell(doc, translate("No GPUs found yet."), "subtle");
        td.colSpan = COLUMNS;
        const tr = doc.createElement("tr");
        tr.append(td);
        body.replaceChildren(tr);
        return;
    }
    const running = isRunningPhase(page.state?.phase);
    const poolConnected = Boolean(page.state?.pool?.connected);
    const unit = page.settings.hash_unit;
    body.replaceChildren(...rows.map((row, n) => {
        const tr = doc.createElement("tr");
        const name = cell(doc, row.label, "device-name");
        const id = parseStableId(row.id);
        if (id) {
            const line = doc.createElement("div");
            line.className = "device-id";
            line.textContent = translate("GPU {n} · Bus {bus}", { n, bus: id.bus });
            name.append(line);
            name.title = [
                translate("PCI bus address {address}", { address: id.full }),
                ...(id.uuid ? [`UUID ${id.uuid}`] : []),
                translate("The bus address matches nvidia-smi and HiveOS and stays with the slot the card is in."),
            ].join("\n");
        }
        const efficiency = row.hashrate > 0 && row.power_w > 0 ? efficiencyText(row.hashrate / row.power_w, unit, translate) : NA;
        const status = deviceStatusText(row, running, poolConnected);
        const statusCell = cell(doc, translate(status),
            status === "Mining" ? "status-mining" : status === "Stopped" ? "subtle" : STATUS_CLASS[row.status] ?? "subtle");
        if (row.reason !== null && row.reason !== undefined) statusCell.title = reasonText(row.reason, translate);
        const action = doc.createElement("td");
        if (isMinable(row)) {
            const start = row.paused || !running;
            const btn = doc.createElement("button");
            btn.type = "button";
            btn.className = "small gpu-toggle";
            btn.textContent = translate(start ? "Start" : "Stop");
            btn.title = translate(start ? "Start mining on {gpu}." : "Stop mining on {gpu}. Your other GPUs keep mining.", { gpu: row.label });
            btn.addEventListener("click", () => setGpuRunning(ctx, row, start));
            action.append(btn);
        }
        tr.append(
            name,
            cell(doc, formatSpeed(row.hashrate, unit)),
            cell(doc, reading(row.temperature_c, formatCelsius)),
            cell(doc, reading(row.memory_temperature_c, formatCelsius)),
            cell(doc, reading(row.fan_percent, formatPercent)),
            cell(doc, reading(row.power_w, formatWatts)),
            cell(doc, efficiency),
            cell(doc, reading(row.utilization_percent, formatPercent)),
            cell(doc, formatCount(row.accepted)),
            cell(doc, formatCount(row.rejected)),
            cell(doc, formatCount(row.stale)),
            statusCell,
            action,
        );
        return tr;
    }));
}

const KIND = { error: "error", warn: "warn", info: "info" };

// Warnings as sticky notifications. One the user closed stays away while it keeps its title.
export function showWarnings(ctx, warnings) {
    const { doc, page } = ctx;
    const dismissed = page.dismissedWarnings;
    const current = new Set();
    const shown = new Map([...doc.querySelectorAll("#notifications .notification:not(.closing)")].map((el) => [el.dataset.id, el]));
    for (const w of warnings) {
        const id = `warning-${w.id || w.title}`;
        current.add(id);
        if (dismissed.has(id)) {
            if (dismissed.get(id) === w.title) continue;
            dismissed.delete(id);
        }
        const kind = KIND[w.severity] ?? "info";
        // Every poll refreshes the warnings: one already shown as it is stays untouched, so the
        // live region does not announce it again and a selection in it holds.
        const el = shown.get(id);
        if (el && el.dataset.kind === kind && el.querySelector(".notification-body b")?.textContent === w.title
            && el.querySelector(".notification-body")?.lastChild?.textContent === w.text) continue;
        ctx.notify(w.text, { kind, title: w.title, id, sticky: true, onClose: () => dismissed.set(id, w.title) });
    }
    for (const el of doc.querySelectorAll("#notifications .notification")) {
        const id = el.dataset.id;
        if (id !== undefined && id.startsWith("warning-") && !current.has(id)) ctx.closeNotification(el);
    }
    for (const id of [...dismissed.keys()]) if (!current.has(id)) dismissed.delete(id);
}

// The history charts.
const SPARKS = [
    { series: "hashrate", svg: "sparkHashrate", format: (ctx) => (v) => formatSpeed(v, ctx.page.settings.hash_unit) },
    { series: "temp", svg: "sparkTemp", format: () => formatCelsius },
    { series: "vram", svg: "sparkVram", format: () => formatCelsius },
    { series: "power", svg: "sparkPower", format: () => formatWatts },
    { series: "efficiency", svg: "sparkEfficiency", format: (ctx) => (v) => efficiencyText(v, ctx.page.settings.hash_unit, ctx.translate) },
];
const hover = new Map();

export function setupCharts(ctx) {
    const { doc, translate } = ctx;
    const list = doc.getElementById("chartRange");
    if (list) {
        list.replaceChildren(...CHART_RANGES.map((r) => {
            const o = doc.createElement("option");
            o.value = r.id;
            o.textContent = translate(r.label);
            return o;
        }));
        list.value = chartRangeOf(ctx.page.chartRange).id;
        list.addEventListener("change", () => {
            setChartRange(ctx, list.value);
            ctx.invoke("ui_save", { patch: { chart_range: ctx.page.chartRange } }).catch(() => {});
        });
    }
    for (const spark of SPARKS) {
        const box = doc.getElementById(spark.svg)?.parentElement;
        if (!box) continue;
        box.addEventListener("pointermove", (e) => {
            const r = box.getBoundingClientRect();
            hover.set(spark.series, r.width > 0 ? (e.clientX - r.left) / r.width : 0);
            drawHover(ctx, spark, box);
        });
        box.addEventListener("pointerleave", () => {
            hover.delete(spark.series);
            drawHover(ctx, spark, box);
        });
    }
}

export function setChartRange(ctx, id) {
    ctx.page.chartRange = chartRangeOf(id).id;
    const list = ctx.doc.getElementById("chartRange");
    if (list) list.value = ctx.page.chartRange;
    drawCharts(ctx);
    return ctx.page.chartRange;
}

const charts = new Map();

export function drawCharts(ctx) {
    const { page } = ctx;
    const window = chartWindow(page.chartRange, ctx.now(), page.settings.stats_interval_ms);
    for (const spark of SPARKS) {
        if (!SERIES.includes(spark.series)) continue;
        const svg = ctx.doc.getElementById(spark.svg);
        if (!svg) continue;
        const chart = chartOf(page.history.times[spark.series], page.history.values[spark.series], window);
        charts.set(spark.series, { ...chart, window });
        svg.querySelector("path")?.setAttribute("d", chart.path);
        drawHover(ctx, spark, svg.parentElement);
    }
}

function drawHover(ctx, spark, box) {
    const cursor = box.querySelector(".spark-cursor");
    const dot = box.querySelector(".spark-dot");
    const readout = box.querySelector(".spark-readout");
    const chart = charts.get(spark.series);
    const fraction = hover.get(spark.series);
    const point = chart && fraction !== undefined ? nearestPoint(chart.points, fraction, chart.window.from, chart.window.to) : null;
    for (const el of [cursor, dot, readout]) if (el) el.hidden = point === null;
    if (!point) return;
    const { x, y } = pointXY(point, chart.window.from, chart.window.to, chart.scale);
    const left = (x / BOX.width) * 100;
    const top = (y / BOX.height) * 100;
    if (cursor) cursor.style.left = `${left}%`;
    if (dot) {
        dot.style.left = `${left}%`;
        dot.style.top = `${top}%`;
    }
    if (readout) {
        readout.textContent = readoutText(point, chart.window.range, ctx.now(), spark.format(ctx), ctx.translate);
        const width = box.clientWidth;
        readout.style.left = `${readoutLeft((x / BOX.width) * width, readout.offsetWidth, width)}px`;
    }
}
