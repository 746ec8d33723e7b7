// The mining view's geometry, shared by the drawing and its tests: pipeline dots over time, the
// sweep, the timeline and luck-chart scales, the newest-find pulse and the pointer's hit test.
// Pure: times, sizes and the feed come in as arguments.
import { english } from "../i18n.js";
import { LUCK_TIERS, bitsOf, formatMultiplier, outcomeLabel } from "./texts.js";

export const STAGE_MS = 650;
export const LINGER_MS = 2500;
export const FADE_MS = 900;
export const DOT_MAX_AGE_MS = 120_000;
export const MAX_DOTS = 40;
export const BATCH_GAP_MS = 250;
export const SWEEP_MS = 6000;
export const PULSE_MS = 60_000;
export const BAND_ROWS = 32;
export const HIT_RADIUS = 10;

// Dots for a batch of events: work enters at the pool, a candidate at "Share found"; one after
// another, 250 ms apart.
export function dotsForEvents(events, now) {
    const out = [];
    for (const e of Array.isArray(events) ? events : []) {
        if (e?.kind !== "job" && e?.kind !== "candidate") continue;
        const start = now + out.length * BATCH_GAP_MS;
        const dot = { kind: e.kind === "job" ? "job" : "share", key: null, p: e.kind === "job" ? 0 : 1, start, lastStep: start, reachedAt: null };
        if (dot.kind === "share") dot.key = `${e.device === undefined || e.device === null ? "-" : e.device}:${e.row}:${e.col}`;
        out.push(dot);
    }
    return out;
}

export const keepLastDots = (dots) => (dots.length > MAX_DOTS ? dots.slice(dots.length - MAX_DOTS) : dots);

function newestShare(feed, key) {
    const shares = feed?.shares ?? [];
    for (let i = shares.length - 1; i >= 0; i--) if (shares[i].key === key) return shares[i];
    return null;
}

// Where a dot is heading, in which tone, under which caption, and whether it ends there.
export function pipelineTarget(dot, feed, translate = english) {
    if (dot.kind === "job") return { stop: 1, tone: "accent", caption: translate("New work"), finished: true, linger: 600 };
    const s = newestShare(feed, dot.key);
    if (!s) return { stop: 2, tone: "warn", caption: translate("Found a share"), finished: false };
    if (s.stage === "failed") return { stop: 3, tone: "bad", caption: translate("Failed the check, not sent"), finished: true };
    const outcome = s.outcome;
    if (outcome === "not sent") return { stop: 3, tone: "neutral", caption: translate("Couldn't be sent"), finished: true };
    if (outcome === "accepted") {
        const latency = bitsOf(s.latency);
        const caption = latency === null ? translate("Accepted") : translate("Accepted in {seconds} s", { seconds: (latency / 1000).toFixed(1) });
        return { stop: 5, tone: "good", caption, finished: true };
    }
    if (outcome === "rejected") return { stop: 5, tone: "bad", caption: translate("Rejected"), finished: true };
    if (outcome !== null && outcome !== undefined && outcome !== "") return { stop: 5, tone: "neutral", caption: outcomeLabel(outcome, translate), finished: true };
    if (s.stage === "sent") return { stop: 4, tone: "warn", caption: translate("Waiting for the pool"), finished: false };
    return { stop: 3, tone: "warn", caption: translate("Checked"), finished: false };
}

// One frame of a dot: its progress moves on toward the target and its opacity follows the end.
// Answers the opacity, 0 for a dot to drop, or null for one that has not started.
export function stepDot(dot, target, now) {
    if (now < dot.start) return null;
    if (now - dot.start > DOT_MAX_AGE_MS) return 0;
    if (dot.p < target.stop) dot.p = Math.min(target.stop, dot.p + (now - dot.lastStep) / STAGE_MS);
    dot.lastStep = now;
    if (target.finished && dot.reachedAt === null && dot.p >= target.stop) dot.reachedAt = now;
    return dotOpacity(dot, target, now);
}

export function dotOpacity(dot, target, now) {
    if (dot.reachedAt === null) return 1;
    const linger = target.linger ?? LINGER_MS;
    return Math.max(0, 1 - Math.max(0, now - dot.reachedAt - linger) / FADE_MS);
}

export const easeInOut = (f) => (f < 0.5 ? 2 * f * f : 1 - (2 - 2 * f) ** 2 / 2);

export function dotPosition(p, anchors) {
    if (!anchors.length) return { x: 0, y: 0 };
    const last = anchors.length - 1;
    const i = Math.min(last, Math.max(0, Math.floor(p)));
    const j = Math.min(last, i + 1);
    const f = easeInOut(Math.min(1, Math.max(0, p - Math.floor(p))));
    return { x: anchors[i].x + (anchors[j].x - anchors[i].x) * f, y: anchors[i].y + (anchors[j].y - anchors[i].y) * f };
}

export function dotCaption(dot, target, translate = english) {
    if (dot.kind === "job" || Math.abs(dot.p - target.stop) <= 0.001) return target.caption;
    if (dot.p < 2) return translate("Found a share");
    if (dot.p < 3) return translate("Checking it");
    if (dot.p < 4) return target.stop === 4 || target.stop === 5 ? translate("Sending to the pool") : target.caption;
    return target.stop === 5 ? target.caption : translate("Waiting for the pool");
}

// A growing, fading ring: radius from `from` to `to` every `period` ms.
export function ring(elapsed, period, from, to) {
    const f = (((elapsed % period) + period) % period) / period;
    return { radius: from + (to - from) * f, alpha: 1 - f };
}

// The newest find's pulse over its first minute, fading to half strength; null afterwards.
export function findPulse(age) {
    if (!(age >= 0) || age >= PULSE_MS) return null;
    const r = ring(age, 1500, 6, 26);
    return { radius: r.radius, alpha: r.alpha * (1 - 0.5 * (age / PULSE_MS)) };
}

// The sweep's filled rectangles for r tile rows by c tile columns on a width × height canvas:
// bands of 32 rows from the top, within a band column by column, each column from the top.
export function sweepRects(rows, cols, fraction, width, height) {
    const total = rows * cols;
    if (!(rows > 0) || !(cols > 0)) return [];
    const done = Math.min(total, Math.floor(fraction * total));
    const rh = height / rows;
    const cw = width / cols;
    const rects = [];
    let left = done;
    let top = 0;
    for (let band = 0; band * BAND_ROWS < rows; band++) {
        const bandRows = Math.min(BAND_ROWS, rows - band * BAND_ROWS);
        const tiles = bandRows * cols;
        if (left >= tiles) {
            left -= tiles;
            top += bandRows;
            continue;
        }
        if (top > 0) rects.push({ x: 0, y: 0, w: width, h: top * rh });
        const fullCols = Math.floor(left / bandRows);
        const part = left % bandRows;
        if (fullCols > 0) rects.push({ x: 0, y: top * rh, w: fullCols * cw, h: bandRows * rh });
        if (part > 0) rects.push({ x: fullCols * cw, y: top * rh, w: cw, h: part * rh });
        return rects;
    }
    if (top > 0) rects.push({ x: 0, y: 0, w: width, h: top * rh });
    return rects;
}

export const sweepFraction = (now) => (((now % SWEEP_MS) + SWEEP_MS) % SWEEP_MS) / SWEEP_MS;

// A find on a GPU's map, and its dot's size and strength by age (15 minutes to nothing).
export function mapPoint(share, miner, width, height) {
    const m = Number(miner?.grid_m);
    const n = Number(miner?.grid_n);
    if (!(m > 0) || !(n > 0)) return null;
    return { x: (Number(share.col) / n) * width, y: (Number(share.row) / m) * height };
}

export function findDot(age) {
    const a = Math.max(0, 1 - age / 900_000);
    return { radius: 2.5 + a, alpha: 0.35 + 0.5 * a };
}

// The timeline's plot.
export const TIMELINE = { left: 84, right: 12, workY: 26, sharesY: 64 };

export function timelineX(t, w, width) {
    const plot = width - TIMELINE.left - TIMELINE.right;
    return TIMELINE.left + ((t - w.from) / Math.max(1, w.to - w.from)) * plot;
}

export const ticksOf = (w) => [0, 0.25, 0.5, 0.75, 1].map((f) => w.from + f * (w.to - w.from));

// The luck chart's plot and scale: extras up to 7 on the lower 72 %, the rest above.
export function luckPlot(width, height) {
    return { left: 84, right: width - 44, top: 8, bottom: height - 22 };
}

export function luckTop(extras, blockExtra) {
    let top = 10;
    const b = bitsOf(blockExtra);
    if (b !== null) top = Math.max(top, b + 1);
    for (const e of extras) if (Number.isFinite(e)) top = Math.max(top, e + 1);
    return top;
}

export function luckFraction(extra, top) {
    const f = extra <= 7 ? (extra / 7) * 0.72 : 0.72 + ((extra - 7) / (top - 7)) * 0.28;
    return Math.min(1, Math.max(0, f));
}

export function luckY(extra, top, plot) {
    return plot.bottom - luckFraction(extra, top) * (plot.bottom - plot.top);
}

export function luckX(t, w, plot) {
    return plot.left + ((t - w.from) / Math.max(1, w.to - w.from)) * (plot.right - plot.left);
}

// The tier bands in extra bits, cut at the block extra and the top, with their right-hand
// labels; the mythic band from the block extra to the top when that lies below it.
export function luckBands(top, blockExtra) {
    const b = bitsOf(blockExtra);
    const tiers = LUCK_TIERS.filter((t) => t.id !== "mythic");
    const bands = [];
    tiers.forEach((t, i) => {
        let to = i + 1 < tiers.length ? tiers[i + 1].from : top;
        to = Math.min(to, top);
        if (b !== null) to = Math.min(to, b);
        const from = Math.min(t.from, top);
        if (to > from) bands.push({ tier: t.id, from, to, label: i === 0 ? null : formatMultiplier(2 ** t.from) });
    });
    if (b !== null && b < top) bands.push({ tier: "mythic", from: b, to: top, label: "block" });
    return bands;
}

// The hit point nearest to (x, y) within 10 px; on a tie the one drawn later.
export function nearestHit(points, x, y, radius = HIT_RADIUS) {
    let best = null;
    let bestD = radius * radius;
    for (const p of points) {
        const d = (p.x - x) ** 2 + (p.y - y) ** 2;
        if (d <= bestD) {
            best = p;
            bestD = d;
        }
    }
    return best;
}

// The view's tooltip: right of and below the pointer, above it near the window's bottom,
// always 8 px inside the window.
export function tipPosition(x, y, w, h, winW, winH) {
    let left = x + 14;
    let top = y + 16;
    if (top + h > winH - 8) top = y - h - 12;
    left = Math.max(8, Math.min(left, winW - 8 - w));
    top = Math.max(8, Math.min(top, winH - 8 - h));
    return { left, top };
}
