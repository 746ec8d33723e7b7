// The mining view on the document: the stage texts, the maps' blocks, the latest shares and the
// drawing of the pipeline, the timeline, the maps and the luck chart on four kinds of canvas,
// with the pointer's tooltip. Outside texts (GPU names, outcomes, reasons) only become text.
import { formatCount, formatTimeOfDay, toNumber } from "../format.js";
import { hasSelectionIn } from "../selection.js";
import * as g from "./geometry.js";
import {
    FIND_LIFETIME_MS, LUCK_TIERS, TILE_COLS, TILE_ROWS, VIEW_RANGES, blockExtraOf, connectionLine, extraBits, historySummary,
    jobTooltip, luckFinds, luckNote, luckTier, mapCards, mapTitle, minerSetKey, oddsText, rangeWindow, recentFinds, recentRows,
    shareTooltip, stageTexts, tierById,
} from "./texts.js";

const STAGES = ["pool", "gpu", "found", "checked", "sent", "answer"];
const FONT = "11px system-ui, sans-serif";
const CAPTION_FONT = "600 11px system-ui, sans-serif";

const COLOUR_VARIABLES = [["accent", "--accent", "#7aa2ff"], ["line", "--line", "#2a3344"], ["subtle", "--subtle", "#8b97ad"], ["text", "--text", "#e6eafa"], ["sweep", "--live-sweep", "rgba(122, 162, 255, 0.22)"]];
const FIXED_COLOURS = { good: "#4ade80", bad: "#f87171", warn: "#fbbf24", neutral: "#94a3b8" };

export function readColours(style) {
    const out = { ...FIXED_COLOURS };
    for (const [name, variable, fallback] of COLOUR_VARIABLES) {
        const v = style?.getPropertyValue(variable)?.trim();
        out[name] = v ? v : fallback;
    }
    return out;
}

const tierColour = (share, block) => tierById(luckTier(share.hashBits, share.targetBits, block)).colour;
const rangeOf = (select) => VIEW_RANGES.find((r) => String(r.ms) === select?.value) ?? VIEW_RANGES[0];
const put = (el, text) => {
    if (el && el.textContent !== text) el.textContent = text;
};
const putStyle = (el, prop, value) => {
    if (el && el.style.getPropertyValue(prop) !== value) el.style.setProperty(prop, value);
};

export function createMiningView(ctx) {
    const { doc, translate } = ctx;
    const $ = (id) => doc.getElementById(id);
    const language = String(doc.documentElement.lang).startsWith("zh") ? "zh" : "en";
    let dots = [];
    let hover = null;
    const hits = new Map();
    let running = false;
    let pending = 0;
    let feed = null;
    let model = null;
    let state = null;
    let speed = (v) => `${formatCount(v)} H/s`;
    let mapsKey = null;
    let blocks = [];

    const tip = doc.createElement("div");
    tip.className = "tooltip live-tip";
    tip.setAttribute("role", "tooltip");
    tip.hidden = true;
    doc.body.append(tip);

    const hideTip = () => {
        tip.hidden = true;
        hover = null;
        for (const canvas of hits.keys()) canvas.style.cursor = "";
    };

    function showTip(item, clientX, clientY) {
        const now = ctx.now();
        const text = item.kind === "job"
            ? { ...jobTooltip(item.job, now, translate), colour: colours().accent }
            : shareTooltip(item.share, now, blockExtraOf(feed?.jobs), translate);
        const title = doc.createElement("b");
        title.textContent = text.title;
        title.style.color = text.colour;
        tip.replaceChildren(title, ...text.lines.map((line) => {
            const div = doc.createElement("div");
            div.textContent = line;
            return div;
        }));
        tip.hidden = false;
        const at = g.tipPosition(clientX, clientY, tip.offsetWidth, tip.offsetHeight, innerWidth, innerHeight);
        tip.style.left = `${at.left}px`;
        tip.style.top = `${at.top}px`;
    }

    function watch(canvas) {
        if (hits.has(canvas)) return;
        hits.set(canvas, []);
        canvas.addEventListener("pointermove", (e) => {
            const r = canvas.getBoundingClientRect();
            const hit = g.nearestHit(hits.get(canvas) ?? [], e.clientX - r.left, e.clientY - r.top);
            if (!hit) {
                hideTip();
                return;
            }
            hover = { canvas, item: hit.item };
            canvas.style.cursor = "pointer";
            showTip(hit.item, e.clientX, e.clientY);
        });
        canvas.addEventListener("pointerleave", hideTip);
    }
    for (const id of ["liveHistory", "liveLuck"]) if ($(id)) watch($(id));

    let colourCache = null;
    function colours() {
        return colourCache ?? readColours(getComputedStyle(doc.documentElement));
    }

    // The canvas at its box's size times the pixel ratio, drawn in screen units; null while
    // it has no box (its view or panel hidden).
    function fit(canvas) {
        if (!canvas || !canvas.isConnected) return null;
        const r = canvas.getBoundingClientRect();
        if (r.width === 0 && r.height === 0) return null;
        const ratio = devicePixelRatio || 1;
        const w = Math.max(1, Math.round(r.width * ratio));
        const h = Math.max(1, Math.round(r.height * ratio));
        if (canvas.width !== w) canvas.width = w;
        if (canvas.height !== h) canvas.height = h;
        const c = canvas.getContext("2d");
        c.setTransform(w / Math.max(1, r.width), 0, 0, h / Math.max(1, r.height), 0, 0);
        c.clearRect(0, 0, r.width, r.height);
        return { c, width: r.width, height: r.height, rect: r };
    }

    const circle = (c, x, y, radius) => {
        c.beginPath();
        c.arc(x, y, radius, 0, Math.PI * 2);
    };

    function shareDot(c, s, x, y, radius, colour, alpha) {
        c.globalAlpha = alpha;
        circle(c, x, y, radius);
        if (s.outcome !== null && s.outcome !== undefined && s.outcome !== "accepted") {
            c.strokeStyle = colour;
            c.lineWidth = 1.5;
            c.stroke();
        } else {
            c.fillStyle = colour;
            c.fill();
        }
        c.globalAlpha = 1;
    }

    // Lines through (x, y) across the whole canvas.
    function crosshair(c, x, y, frame, colour, alpha, dash) {
        c.save();
        c.globalAlpha = alpha;
        c.setLineDash(dash);
        c.strokeStyle = colour;
        c.lineWidth = 1;
        c.beginPath();
        c.moveTo(0, y);
        c.lineTo(frame.width, y);
        c.moveTo(x, 0);
        c.lineTo(x, frame.height);
        c.stroke();
        c.restore();
    }

    function hoverMarker(c, col, x, y, frame) {
        if (frame) crosshair(c, x, y, frame, col.text, 0.6, []);
        circle(c, x, y, 10);
        c.strokeStyle = col.text;
        c.lineWidth = 2;
        c.stroke();
    }

    function newestMarker(c, col, x, y, colour, age, frame) {
        if (frame) crosshair(c, x, y, frame, colour, 0.35, [3, 4]);
        c.globalAlpha = 0.25;
        circle(c, x, y, 11);
        c.fillStyle = colour;
        c.fill();
        c.globalAlpha = 1;
        circle(c, x, y, 5.5);
        c.fill();
        c.strokeStyle = col.text;
        c.lineWidth = 1.5;
        c.stroke();
        const pulse = g.findPulse(age);
        if (pulse) {
            c.globalAlpha = pulse.alpha;
            circle(c, x, y, pulse.radius);
            c.strokeStyle = colour;
            c.lineWidth = 1.5;
            c.stroke();
            c.globalAlpha = 1;
        }
    }

    const isHovered = (canvas, item) => hover !== null && hover.canvas === canvas && (item.share ? hover.item.share === item.share : hover.item.job === item.job);

    function drawPipeline(now, col) {
        const canvas = $("livePipelineCanvas");
        const f = fit(canvas);
        const stages = [...($("livePipeline")?.querySelectorAll("[data-stage]") ?? [])];
        if (!f || !stages.length) return;
        const { c } = f;
        const anchors = stages.map((el) => {
            const r = el.getBoundingClientRect();
            return { x: r.left + r.width / 2 - f.rect.left, y: r.bottom + 16 - f.rect.top };
        });
        c.strokeStyle = col.line;
        c.lineWidth = 2;
        c.beginPath();
        anchors.forEach((a, i) => (i ? c.lineTo(a.x, a.y) : c.moveTo(a.x, a.y)));
        c.stroke();
        const kept = [];
        c.font = CAPTION_FONT;
        c.textAlign = "center";
        c.textBaseline = "middle";
        for (const dot of dots) {
            const target = g.pipelineTarget(dot, feed, translate);
            const opacity = g.stepDot(dot, target, now);
            if (opacity === null) {
                kept.push(dot);
                continue;
            }
            if (opacity <= 0) continue;
            kept.push(dot);
            const colour = target.tone === "accent" ? col.accent : col[target.tone];
            const { x, y } = g.dotPosition(dot.p, anchors);
            c.fillStyle = colour;
            c.globalAlpha = opacity / 4;
            circle(c, x, y, 12);
            c.fill();
            c.globalAlpha = opacity;
            circle(c, x, y, 6);
            c.fill();
            if (!target.finished && Math.abs(dot.p - target.stop) <= 0.001) {
                const r = g.ring(now - dot.start, 1400, 7, 19);
                c.globalAlpha = opacity * r.alpha;
                circle(c, x, y, r.radius);
                c.strokeStyle = colour;
                c.lineWidth = 1.5;
                c.stroke();
            }
            c.globalAlpha = opacity;
            const caption = g.dotCaption(dot, target, translate);
            const half = c.measureText(caption).width / 2;
            c.fillText(caption, Math.min(Math.max(x, half), f.width - half), Math.min(y + 26, f.height - 7));
            c.globalAlpha = 1;
        }
        dots = g.keepLastDots(kept);
    }

    function drawTimeline(now, col) {
        const canvas = $("liveHistory");
        const f = fit(canvas);
        if (!f || !feed) return;
        const { c, width, height } = f;
        const w = rangeWindow(rangeOf($("liveHistoryRange")).ms, now, feed);
        const T = g.TIMELINE;
        c.font = FONT;
        c.textBaseline = "middle";
        c.textAlign = "left";
        c.fillStyle = col.subtle;
        c.strokeStyle = col.line;
        c.lineWidth = 1;
        for (const [label, y] of [[translate("New work"), T.workY], [translate("Shares"), T.sharesY]]) {
            c.fillText(label, 0, y);
            c.beginPath();
            c.moveTo(T.left, y);
            c.lineTo(width - T.right, y);
            c.stroke();
        }
        c.textAlign = "center";
        c.textBaseline = "alphabetic";
        const ticks = g.ticksOf(w);
        ticks.forEach((t, i) => {
            const x = g.timelineX(t, w, width);
            c.globalAlpha = 0.35;
            c.beginPath();
            c.moveTo(x, T.workY - 12);
            c.lineTo(x, T.sharesY + 12);
            c.stroke();
            c.globalAlpha = 1;
            const label = i === ticks.length - 1 ? translate("now") : formatTimeOfDay(t);
            const half = c.measureText(label).width / 2;
            c.fillText(label, Math.min(Math.max(x, T.left + half), width - T.right - half), height - 6);
        });
        const points = [];
        c.strokeStyle = col.accent;
        c.lineWidth = 2;
        c.globalAlpha = 0.8;
        for (const job of feed.jobs) {
            if (job.t < w.from || job.t > w.to) continue;
            const x = g.timelineX(job.t, w, width);
            c.beginPath();
            c.moveTo(x, T.workY - 7);
            c.lineTo(x, T.workY + 7);
            c.stroke();
            points.push({ x, y: T.workY, item: { kind: "job", job } });
        }
        c.globalAlpha = 1;
        const block = blockExtraOf(feed.jobs);
        for (const s of feed.shares) {
            if (s.found < w.from || s.found > w.to) continue;
            const x = g.timelineX(s.found, w, width);
            shareDot(c, s, x, T.sharesY, 4.5, tierColour(s, block), 1);
            points.push({ x, y: T.sharesY, item: { kind: "share", share: s } });
        }
        const hovered = points.findLast((p) => isHovered(canvas, p.item));
        if (hovered) hoverMarker(c, col, hovered.x, hovered.y, null);
        hits.set(canvas, points);
    }

    function drawMaps(now, col) {
        const miners = Array.isArray(state?.miners) ? state.miners : [];
        const block = blockExtraOf(feed?.jobs);
        blocks.forEach((b, i) => {
            const f = fit(b.canvas);
            const miner = miners[i];
            if (!f || !miner) return;
            const { c, width, height } = f;
            c.fillStyle = "rgba(255, 255, 255, 0.02)";
            c.fillRect(0, 0, width, height);
            const r = Math.floor(toNumber(miner.grid_m) / TILE_ROWS);
            const n = Math.floor(toNumber(miner.grid_n) / TILE_COLS);
            c.strokeStyle = col.line;
            c.lineWidth = 1;
            for (let k = g.BAND_ROWS; k < r; k += g.BAND_ROWS) {
                const y = (k / r) * height;
                c.beginPath();
                c.moveTo(0, y);
                c.lineTo(width, y);
                c.stroke();
            }
            if (miner.mining === true && r > 0 && n > 0) {
                c.fillStyle = col.sweep;
                for (const rect of g.sweepRects(r, n, g.sweepFraction(now), width, height)) c.fillRect(rect.x, rect.y, rect.w, rect.h);
            }
            const points = [];
            const finds = feed ? recentFinds(feed.shares, i, now) : [];
            for (const s of finds) {
                const at = g.mapPoint(s, miner, width, height);
                if (!at) continue;
                const d = g.findDot(now - s.found);
                shareDot(c, s, at.x, at.y, d.radius, tierColour(s, block), d.alpha);
                points.push({ ...at, item: { kind: "share", share: s } });
            }
            const newest = points.at(-1);
            if (newest) newestMarker(c, col, newest.x, newest.y, tierColour(newest.item.share, block), now - newest.item.share.found, f);
            const hovered = points.findLast((p) => isHovered(b.canvas, p.item));
            if (hovered) hoverMarker(c, col, hovered.x, hovered.y, f);
            c.strokeStyle = col.line;
            c.lineWidth = 1;
            c.strokeRect(0.5, 0.5, width - 1, height - 1);
            hits.set(b.canvas, points);
        });
    }

    function drawLuck(now, col) {
        const canvas = $("liveLuck");
        const f = fit(canvas);
        if (!f || !feed) return;
        const { c, width, height } = f;
        const w = rangeWindow(rangeOf($("liveLuckRange")).ms, now, feed);
        const block = blockExtraOf(feed.jobs);
        const finds = luckFinds(feed.shares, w);
        const plot = g.luckPlot(width, height);
        const top = g.luckTop(finds.map((s) => extraBits(s.hashBits, s.targetBits)), block);
        c.font = FONT;
        c.textBaseline = "middle";
        for (const band of g.luckBands(top, block)) {
            const tier = tierById(band.tier);
            const y0 = g.luckY(band.from, top, plot);
            const y1 = g.luckY(band.to, top, plot);
            c.globalAlpha = 0.85;
            c.fillStyle = tier.colour;
            c.fillRect(plot.left - 6, y1, 3, y0 - y1);
            c.globalAlpha = 1;
            if (y0 - y1 >= 11) {
                c.textAlign = "left";
                c.fillStyle = tier.id === "common" ? col.text : tier.colour;
                c.fillText(translate(tier.name), 0, (y0 + y1) / 2);
            }
            c.save();
            c.lineWidth = 1;
            if (band.tier === "mythic") {
                c.setLineDash([6, 4]);
                c.strokeStyle = tier.colour;
            } else {
                c.strokeStyle = col.line;
            }
            c.beginPath();
            c.moveTo(plot.left, y0);
            c.lineTo(plot.right, y0);
            c.stroke();
            c.restore();
            if (band.label !== null) {
                c.textAlign = "left";
                c.fillStyle = col.subtle;
                c.fillText(band.tier === "mythic" ? translate("block") : band.label, plot.right + 4, y0);
            }
        }
        c.fillStyle = col.subtle;
        c.textBaseline = "alphabetic";
        c.textAlign = "left";
        c.fillText(formatTimeOfDay(w.from), plot.left, height - 6);
        c.textAlign = "right";
        c.fillText(translate("now"), plot.right, height - 6);
        const points = [];
        for (const s of finds) {
            const x = g.luckX(s.found, w, plot);
            const y = g.luckY(extraBits(s.hashBits, s.targetBits), top, plot);
            shareDot(c, s, x, y, 4, tierColour(s, block), 0.85);
            points.push({ x, y, item: { kind: "share", share: s } });
        }
        const newest = points.findLast((p) => now - p.item.share.found <= FIND_LIFETIME_MS);
        if (newest) newestMarker(c, col, newest.x, newest.y, tierColour(newest.item.share, block), now - newest.item.share.found, null);
        const hovered = points.findLast((p) => isHovered(canvas, p.item));
        if (hovered) hoverMarker(c, col, hovered.x, hovered.y, null);
        hits.set(canvas, points);
    }

    function frame() {
        if (!running) return;
        const now = ctx.now();
        colourCache = readColours(getComputedStyle(doc.documentElement));
        const col = colourCache;
        drawPipeline(now, col);
        drawTimeline(now, col);
        drawMaps(now, col);
        drawLuck(now, col);
        colourCache = null;
        pending = requestAnimationFrame(frame);
    }

    function buildMaps(miners) {
        const box = $("liveMaps");
        if (!box) return;
        for (const b of blocks) hits.delete(b.canvas);
        if (!miners.length) {
            const p = doc.createElement("p");
            p.className = "live-hint subtle";
            p.textContent = translate("Start mining to see where your GPUs are searching.");
            blocks = [];
            box.replaceChildren(p);
            return;
        }
        const el = (tag, className, text) => {
            const e = doc.createElement(tag);
            if (className) e.className = className;
            if (text !== undefined) e.textContent = text;
            return e;
        };
        blocks = miners.map((miner, i) => {
            const root = el("div", "live-map");
            root.dataset.mining = miner?.mining === true ? "1" : "0";
            const main = el("div", "live-map-main");
            const canvas = el("canvas", "live-map-canvas");
            canvas.setAttribute("role", "img");
            canvas.setAttribute("aria-label", mapTitle(miner, i, translate));
            main.append(el("div", "live-map-title", mapTitle(miner, i, translate)), canvas);
            const side = el("div", "live-map-side");
            const newestCard = el("div", "live-card live-newest");
            const newestTitle = el("div", "live-newest-title");
            const newestDetail = el("div", "live-newest-detail subtle");
            newestCard.append(el("div", "live-card-label", translate("Newest find")), newestTitle, newestDetail);
            const tiers = el("ul", "live-tier-counts");
            const counts = {};
            for (const t of LUCK_TIERS) {
                const li = el("li");
                li.dataset.tier = t.id;
                const dotEl = el("i", "live-tier-dot");
                dotEl.style.background = t.colour;
                const name = el("span", "live-tier-name", translate(t.name));
                if (t.id !== "common") name.style.color = t.colour;
                const count = el("span", "live-tier-count", "0");
                li.append(dotEl, name, count);
                tiers.append(li);
                counts[t.id] = { li, count };
            }
            const findsCard = el("div", "live-card");
            findsCard.append(el("div", "live-card-label", translate("Finds in the last 15 minutes")), tiers);
            const figure = (label) => {
                const card = el("div", "live-card live-figure");
                const value = el("div", "live-figure-value");
                card.append(el("div", "live-card-label", translate(label)), value);
                return [card, value];
            };
            const [searchedCard, searched] = figure("Whole map searched");
            const [passCard, pass] = figure("One pass takes");
            const note = el("p", "live-map-note subtle");
            side.append(newestCard, findsCard, searchedCard, passCard, note);
            root.append(main, side);
            watch(canvas);
            return { root, canvas, newestCard, newestTitle, newestDetail, counts, searched, pass, note };
        });
        box.replaceChildren(...blocks.map((b) => b.root));
    }

    function writeMaps(now) {
        const miners = Array.isArray(state?.miners) ? state.miners : [];
        const key = minerSetKey(miners);
        if (key !== mapsKey) {
            mapsKey = key;
            buildMaps(miners);
        }
        const block = blockExtraOf(feed?.jobs);
        blocks.forEach((b, i) => {
            const cards = mapCards(miners[i], i, feed?.shares ?? [], now, block, translate);
            if (b.root.dataset.mining !== (cards.mining ? "1" : "0")) b.root.dataset.mining = cards.mining ? "1" : "0";
            put(b.searched, cards.searched);
            put(b.pass, cards.pass);
            put(b.note, cards.note);
            put(b.newestTitle, cards.newest.title);
            put(b.newestDetail, cards.newest.detail);
            putStyle(b.newestCard, "border-color", cards.newest.colour ?? "");
            putStyle(b.newestTitle, "color", cards.newest.colour ?? "");
            for (const t of LUCK_TIERS) {
                const n = cards.counts[t.id];
                const { li, count } = b.counts[t.id];
                put(count, formatCount(n));
                if (li.classList.contains("empty") !== (n === 0)) li.classList.toggle("empty", n === 0);
                const hide = t.id === "mythic" && n === 0;
                if (li.hidden !== hide) li.hidden = hide;
            }
        });
    }

    function writeRecent(now) {
        const body = $("liveRecentBody");
        if (!body || hasSelectionIn(body)) return;
        const rows = recentRows(feed, now, blockExtraOf(feed.jobs), translate);
        const td = (text, className) => {
            const cell = doc.createElement("td");
            cell.textContent = text;
            if (className) cell.className = className;
            return cell;
        };
        if (rows === null) {
            const cell = td(translate("No shares answered yet. They appear here as the pool replies."), "subtle");
            cell.colSpan = 6;
            const tr = doc.createElement("tr");
            tr.append(cell);
            body.replaceChildren(tr);
            return;
        }
        body.replaceChildren(...rows.map((r) => {
            const tr = doc.createElement("tr");
            const luck = td(r.luck);
            luck.style.color = r.colour;
            tr.append(td(r.when), td(r.gpu), td(r.where), luck, td(r.result, r.resultClass), td(r.latency));
            return tr;
        }));
    }

    function writeSummary(now) {
        if (!feed) return;
        put($("liveHistorySummary"), historySummary(feed, rangeOf($("liveHistoryRange")), now, translate));
    }

    $("liveHistoryRange")?.addEventListener("change", () => writeSummary(ctx.now()));
    function writeLuckNote(now) {
        if (!feed) return;
        const w = rangeWindow(rangeOf($("liveLuckRange")).ms, now, feed);
        put($("liveLuckNote"), luckNote(luckFinds(feed.shares, w), model?.aggregate?.hashrate, blockExtraOf(feed.jobs), translate));
    }
    $("liveLuckRange")?.addEventListener("change", () => writeLuckNote(ctx.now()));

    return {
        start() {
            if (running) return;
            running = true;
            pending = requestAnimationFrame(frame);
        },
        stop() {
            // The frame already asked for must go too: a start before it fires would
            // otherwise run two loops, drawing every frame twice.
            running = false;
            cancelAnimationFrame(pending);
            hideTip();
        },
        animate(events) {
            dots = g.keepLastDots([...dots, ...g.dotsForEvents(events, ctx.now())]);
        },
        update(nextFeed, nextModel, nextState, speedFormatter) {
            feed = nextFeed;
            model = nextModel ?? null;
            state = nextState ?? null;
            if (typeof speedFormatter === "function") speed = speedFormatter;
            const now = ctx.now();
            const stages = stageTexts(feed, model, speed, now, translate);
            for (const id of STAGES) {
                const el = doc.querySelector(`#livePipeline [data-stage="${id}"]`);
                put(el?.querySelector(".live-stage-count"), stages[id].count);
                put(el?.querySelector(".live-stage-detail"), stages[id].detail);
            }
            const odds = oddsText(feed, language, translate);
            if (odds !== null) put($("liveIntroOdds"), odds);
            const line = $("liveConnection");
            if (line) {
                const conn = connectionLine(state, feed, translate);
                put(line, conn.text);
                if (line.classList.contains("error") !== conn.error) line.classList.toggle("error", conn.error);
            }
            writeSummary(now);
            writeMaps(now);
            writeRecent(now);
            writeLuckNote(now);
        },
        // For the page's tests: what the last frame drew where.
        hitPoints: (canvas) => hits.get(canvas) ?? [],
        dotCount: () => dots.length,
    };
}
