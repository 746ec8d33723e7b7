// The history sparklines: the samples of the chosen range cut into 240 buckets, scaled to whole
// steps and drawn as one path in a 160 x 40 box. Pure: the window comes in as an argument.
import { formatDuration } from "../format.js";
import { english } from "../i18n.js";


export const CHART_RANGES = [
    { id: "5m", label: "Last 5 minutes", seconds: 300 },
    { id: "30m", label: "Last 30 minutes", seconds: 1800 },
    { id: "1h", label: "Last hour", seconds: 3600 },
    { id: "6h", label: "Last 6 hours", seconds: 21600 },
    { id: "24h", label: "Last 24 hours", seconds: 86400 },
];

export function chartRangeOf(id) {
    return CHART_RANGES.find((r) => r.id === id) ?? CHART_RANGES[0];
}

export const BUCKETS = 240;
export const BOX = { width: 160, height: 40, margin: 3 };

// The window ending now, and the gap after which the line starts a new piece.
export function chartWindow(rangeId, now, statsIntervalMs) {
    const range = chartRangeOf(rangeId);
    const to = now;
    const from = to - range.seconds * 1000;
    const interval = Number(statsIntervalMs);
    const poll = Number.isFinite(interval) && interval !== 0 ? interval : 1500;
    const gap = Math.max(((to - from) / BUCKETS) * 4, 4 * Math.max(poll, 3000));
    return { from, to, gap, range };
}

// Buckets are counted from the epoch, so a sample keeps its bucket as the window moves on.
export function chartPoints(times, values, from, to) {
    const width = (to - from) / BUCKETS;
    const buckets = new Map();
    const n = Math.min(times.length, values.length);
    for (let i = 0; i < n; i++) {
        const t = times[i];
        const v = values[i];
        if (typeof t !== "number" || typeof v !== "number" || !Number.isFinite(t) || !Number.isFinite(v) || t < from || t > to) continue;
        const b = Math.floor(t / width);
        const acc = buckets.get(b) ?? { t: 0, v: 0, n: 0 };
        acc.t += t;
        acc.v += v;
        acc.n += 1;
        buckets.set(b, acc);
    }
    return [...buckets.entries()].sort((a, b) => a[0] - b[0]).map(([, a]) => ({ t: a.t / a.n, v: a.v / a.n }));
}

export function chartScale(points) {
    if (!points.length) return { low: 0, high: 1 };
    let low = Math.min(...points.map((p) => p.v));
    let high = Math.max(...points.map((p) => p.v));
    const s = 0.1 * Math.max(Math.abs(high), Math.abs(low)) || 1;
    if (high - low < s) {
        const mid = (high + low) / 2;
        low = mid - s / 2;
        high = mid + s / 2;
    }
    const quarter = (high - low) / 4;
    const power = 10 ** Math.floor(Math.log10(quarter));
    const step = [1, 2, 5, 10].map((m) => m * power).find((c) => c >= quarter) ?? 10 * power;
    return { low: Math.floor(low / step) * step, high: Math.ceil(high / step) * step };
}

export function pointXY(p, from, to, scale) {
    const inner = BOX.width - 2 * BOX.margin;
    const tall = BOX.height - 2 * BOX.margin;
    const x = BOX.margin + ((p.t - from) / (to - from)) * inner;
    const y = BOX.height - BOX.margin - ((p.v - scale.low) / (scale.high - scale.low || 1)) * tall;
    return { x, y };
}

export function chartPath(points, from, to, scale, gap) {
    if (points.length < 2) return "";
    return points.map((p, i) => {
        const { x, y } = pointXY(p, from, to, scale);
        const move = i === 0 || p.t - points[i - 1].t > gap;
        return `${move ? "M" : "L"}${x.toFixed(2)},${y.toFixed(2)}`;
    }).join(" ");
}

// Everything one chart needs: its points, scale and path.
export function chartOf(times, values, window) {
    const points = chartPoints(times, values, window.from, window.to);
    const scale = chartScale(points);
    return { points, scale, path: chartPath(points, window.from, window.to, scale, window.gap) };
}

// The point nearest in time to a fraction of the chart's width (the earlier one on a tie).
export function nearestPoint(points, fraction, from, to) {
    if (!points.length) return null;
    const f = Math.min(1, Math.max(0, Number.isFinite(fraction) ? fraction : 0));
    const time = from + f * (to - from);
    let best = points[0];
    for (const p of points) if (Math.abs(p.t - time) < Math.abs(best.t - time)) best = p;
    return best;
}

export function readoutText(point, range, now, format, translate = english) {
    const value = format(point.v);
    const head = range.seconds > 300 ? translate("avg {value}", { value }) : value;
    const age = (now - point.t) / 1000;
    return `${head} · ${age < 3 ? translate("now") : translate("{time} ago", { time: formatDuration(age) })}`;
}

// The read-out's left edge: centred on the point, kept 4 px inside the chart.
export function readoutLeft(pointPx, readoutWidth, chartWidth) {
    return Math.max(4, Math.min(pointPx - readoutWidth / 2, chartWidth - 4 - readoutWidth));
}
