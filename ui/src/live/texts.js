// The mining view's rules and texts: luck tiers, expected times, the big-number formatters, the
// tooltips, the stage lines, the maps' cards, the timeline summary, the luck note and the latest
// shares. Pure: the time, the text lookup and the language come in as arguments.
import { NA, formatAgo, formatCount, formatDuration, formatTimeOfDay, parseStableId, toNumber } from "../format.js";
import { english } from "../i18n.js";

// One tile of the search grid: 128 rows of 4096 hashes.
export const TILE_HASHES = 524_288;
export const TILE_ROWS = 128;
export const TILE_COLS = 256;
export const FIND_LIFETIME_MS = 900_000;

export const LUCK_TIERS = [
    { id: "common", name: "Common", colour: "#e8e6e1", from: 0 },
    { id: "uncommon", name: "Uncommon", colour: "#2ee86a", from: 1 },
    { id: "rare", name: "Rare", colour: "#3d9bff", from: 2 },
    { id: "epic", name: "Epic", colour: "#b866ff", from: 4 },
    { id: "legendary", name: "Legendary", colour: "#ff8a1f", from: 7 },
    { id: "mythic", name: "Mythic", colour: "#ff3b4e", from: null },
];
export const tierById = (id) => LUCK_TIERS.find((t) => t.id === id) ?? LUCK_TIERS[0];

export const OUTCOME_LABELS = {
    accepted: "Accepted",
    rejected: "Rejected",
    late: "Too late",
    duplicate: "Sent twice",
    unknown: "No answer",
    "no answer": "No answer",
    "not sent": "Not sent",
    "failed check": "Failed the check",
};

export const OUTCOME_EXPLANATIONS = {
    accepted: "Accepted by the pool. It counts toward your pay.",
    rejected: "Rejected by the pool, so it doesn't count toward your pay.",
    late: "Reached the pool after it had moved on to new work, so it didn't count.",
    duplicate: "The pool already had this one, so it didn't count twice.",
    unknown: "The pool never answered.",
    "no answer": "The pool never answered.",
    "not sent": "Couldn't be sent to the pool.",
    "failed check": "Didn't pass the miner's own safety check, so it wasn't sent.",
};

const own = (table, key) => (typeof key === "string" && Object.prototype.hasOwnProperty.call(table, key) ? table[key] : null);

// The outcome's label, or the outcome text itself; null without an outcome.
export function outcomeLabel(outcome, translate = english) {
    if (outcome === null || outcome === undefined || outcome === "") return null;
    const label = own(OUTCOME_LABELS, outcome);
    return label === null ? String(outcome) : translate(label);
}

export const VIEW_RANGES = [
    { label: "Last 15 minutes", ms: 900_000 },
    { label: "Last hour", ms: 3_600_000 },
    { label: "Last 6 hours", ms: 21_600_000 },
    { label: "Since the app opened", ms: 0 },
];

// A value from an event: null, absent, empty and non-numbers are unknown.
export function bitsOf(v) {
    if (v === null || v === undefined || v === "" || typeof v === "boolean") return null;
    const n = Number(v);
    return Number.isFinite(n) ? n : null;
}

export function extraBits(hashBits, targetBits) {
    const h = bitsOf(hashBits);
    const t = bitsOf(targetBits);
    return h === null || t === null ? null : h - t;
}

// The block's extra bits from the newest job that carries both block and target bits.
export function blockExtraOf(jobs) {
    const list = Array.isArray(jobs) ? jobs : [];
    for (let i = list.length - 1; i >= 0; i--) {
        const b = bitsOf(list[i]?.blockBits);
        const t = bitsOf(list[i]?.targetBits);
        if (b !== null && t !== null) return Math.max(0, b - t);
    }
    return null;
}

export function luckTier(hashBits, targetBits, blockExtra = null) {
    const extra = extraBits(hashBits, targetBits);
    if (extra === null) return "common";
    const block = bitsOf(blockExtra);
    if (block !== null && extra >= block) return "mythic";
    let id = "common";
    for (const t of LUCK_TIERS) if (t.from !== null && t.from <= extra) id = t.id;
    return id;
}

export function luckText(hashBits, targetBits, translate = english) {
    const extra = extraBits(hashBits, targetBits);
    if (extra === null) return NA;
    if (extra <= 0) return translate("Just enough");
    return translate("{n}× rarer than needed", { n: formatCount(2 ** extra) });
}

export function expectedSecondsPerShare(targetBits, hashrate) {
    const tilesPerSecond = toNumber(hashrate) / TILE_HASHES;
    const bits = bitsOf(targetBits);
    if (!(tilesPerSecond > 0) || bits === null) return null;
    return 2 ** bits / tilesPerSecond;
}

// One decimal below 10 without a trailing ".0", else a whole number.
function shortNumber(v) {
    return v < 10 ? v.toFixed(1).replace(/\.0$/, "") : String(Math.round(v));
}

const MULTIPLIER_UNITS = [[1e12, "T"], [1e9, "B"], [1e6, "M"], [1e3, "K"]];

export function formatMultiplier(value) {
    const n = Number(value);
    if (value === null || value === undefined || !Number.isFinite(n)) return NA;
    for (const [unit, letter] of MULTIPLIER_UNITS) if (n >= unit) return `${shortNumber(n / unit)}${letter}×`;
    return `${Math.round(n)}×`;
}

const LONG_UNITS = [
    [365 * 86400, "{n} year", "{n} years"],
    [30 * 86400, "{n} month", "{n} months"],
    [7 * 86400, "{n} week", "{n} weeks"],
    [86400, "{n} day", "{n} days"],
    [3600, "{n} hour", "{n} hours"],
];

export function formatLongDuration(seconds, translate = english) {
    const s = Number(seconds);
    if (seconds === null || seconds === undefined || !Number.isFinite(s) || s < 0) return NA;
    const unitText = (value, one, many) => {
        const n = Math.round(value);
        return translate(n === 1 ? one : many, { n: formatCount(n) });
    };
    for (const [unit, one, many] of LONG_UNITS) if (s >= 1.5 * unit) return unitText(s / unit, one, many);
    if (s >= 60) return unitText(s / 60, "{n} minute", "{n} minutes");
    return translate("{n} seconds", { n: Math.max(1, Math.round(s)) });
}

const BIG_UNITS = {
    en: [[1e15, " quadrillion"], [1e12, " trillion"], [1e9, " billion"], [1e6, " million"], [1e3, " thousand"]],
    zh: [[1e12, "万亿"], [1e8, "亿"], [1e4, "万"]],
};

export function formatBigNumber(value, language = "en") {
    const n = Number(value);
    if (value === null || value === undefined || !Number.isFinite(n)) return NA;
    for (const [unit, word] of BIG_UNITS[language === "zh" ? "zh" : "en"]) if (n >= unit) return `${shortNumber(n / unit)}${word}`;
    return formatCount(Math.round(n));
}

const latencyOf = (share) => bitsOf(share?.latency);
const seconds1 = (ms) => (ms / 1000).toFixed(1);

// The title and lines of a share's tooltip, with its tier.
export function shareTooltip(share, now, blockExtra = null, translate = english) {
    const age = now - toNumber(share?.found, now);
    const when = age < 2000 ? translate("just now") : translate("{time} ago", { time: formatDuration(age / 1000) });
    const device = bitsOf(share?.device);
    const title = device === null ? translate("Found {when}", { when }) : translate("Found by GPU {gpu} {when}", { gpu: device, when });
    const tierId = luckTier(share?.hashBits, share?.targetBits, blockExtra);
    const tier = tierById(tierId);
    const lines = [];
    const extra = extraBits(share?.hashBits, share?.targetBits);
    if (extra !== null) {
        if (tierId === "mythic") lines.push(translate("Mythic find: rare enough to be a whole block!"));
        else if (extra <= 0) lines.push(translate("{tier} find: just good enough to count.", { tier: translate(tier.name) }));
        else lines.push(translate("{tier} find: {n} times rarer than it needed to be.", { tier: translate(tier.name), n: formatCount(2 ** extra) }));
    }
    const outcome = share?.outcome ?? null;
    const latency = latencyOf(share);
    let answer;
    if (outcome === null || outcome === "") {
        answer = translate(share?.stage === "sent" ? "Sent to the pool, waiting for its answer." : "Checked and about to be sent.");
    } else if (share?.lateAnswer === true) {
        const values = { seconds: latency === null ? "?" : seconds1(latency), answer: outcomeLabel(outcome, translate).toLowerCase() };
        answer = outcome === "accepted"
            ? translate("The pool answered late after {seconds} s, once the miner had stopped waiting: {answer}. It still counts toward your pay.", values)
            : translate("The pool answered late after {seconds} s, once the miner had stopped waiting: {answer}.", values);
    } else if (outcome === "accepted" && latency !== null) {
        answer = translate("Accepted by the pool in {seconds} s. It counts toward your pay.", { seconds: seconds1(latency) });
    } else {
        const explanation = own(OUTCOME_EXPLANATIONS, outcome);
        answer = explanation === null ? translate("Pool's answer: {outcome}.", { outcome: String(outcome) }) : translate(explanation);
    }
    lines.push(answer);
    lines.push(translate("Spot in the search grid: row {row}, column {col}.", { row: formatCount(share?.row), col: formatCount(share?.col) }));
    return { title, lines, tier: tierId, colour: tier.colour };
}

export function jobTooltip(job, now, translate = english, locale = undefined) {
    return {
        title: translate("Pool sent new work {when}", { when: formatAgo(job.t, now, translate) }),
        lines: [translate("At {time}. Your GPUs switch to new work as soon as it arrives.", { time: formatTimeOfDay(job.t, true, locale) })],
    };
}

// The six stages: count and detail line each.
export function stageTexts(feed, model, speed, now, translate = english) {
    const c = feed.counts;
    const newest = feed.jobs.length ? feed.jobs[feed.jobs.length - 1] : null;
    const devices = toNumber(model?.aggregate?.deviceCount);
    const answer = [translate("accepted")];
    if (c.rejected > 0) answer.push(translate("{n} rejected", { n: formatCount(c.rejected) }));
    if (c.other !== 0) answer.push(translate("{n} late or unanswered", { n: formatCount(c.other) }));
    return {
        pool: { count: formatCount(c.jobs), detail: newest ? translate("pieces of work; newest {when}", { when: formatAgo(newest.t, now, translate) }) : translate("pieces of work so far") },
        gpu: {
            count: model ? speed(model.aggregate?.hashrate) : NA,
            detail: model ? (devices === 1 ? translate("1 GPU guessing") : translate("{n} GPUs guessing", { n: formatCount(devices) })) : "",
        },
        found: { count: formatCount(c.found), detail: translate("good enough to count") },
        checked: { count: formatCount(c.checked), detail: c.failed > 0 ? translate("passed; {n} failed", { n: formatCount(c.failed) }) : translate("all passed") },
        sent: { count: formatCount(c.sent), detail: translate("shares sent") },
        answer: { count: formatCount(c.accepted), detail: answer.join(translate(", ")) },
    };
}

export function oddsText(feed, language = "en", translate = english) {
    const newest = feed.jobs.length ? feed.jobs[feed.jobs.length - 1] : null;
    const bits = bitsOf(newest?.targetBits);
    if (bits === null) return null;
    return translate("Only about 1 guess in {n} is good enough to count.", { n: formatBigNumber(2 ** bits, language) });
}

export function connectionLine(state, feed, translate = english) {
    if (state?.pool?.connected === true) return { text: translate("Connected to the pool"), error: false };
    if (feed?.connection?.state === "lost") return { text: translate("Reconnecting: {reason}", { reason: String(feed.connection.reason ?? "") }), error: true };
    return { text: translate("Not connected"), error: true };
}

// The window of a range: its length back from now; "since the app opened" from the oldest
// job or share the feed holds, at least a minute.
export function rangeWindow(ms, now, feed) {
    if (ms > 0) return { from: now - ms, to: now };
    let from = now - 60_000;
    if (feed?.jobs?.length) from = Math.min(from, toNumber(feed.jobs[0].t, now));
    if (feed?.shares?.length) from = Math.min(from, toNumber(feed.shares[0].found, now));
    return { from, to: now };
}

const within = (t, w) => t >= w.from && t <= w.to;

export function historySummary(feed, range, now, translate = english) {
    const w = rangeWindow(range.ms, now, feed);
    const work = feed.jobs.filter((j) => within(j.t, w)).length;
    let found = 0;
    let accepted = 0;
    let rejected = 0;
    let other = 0;
    let waiting = 0;
    for (const s of feed.shares) {
        if (!within(s.found, w)) continue;
        found += 1;
        if (s.outcome === null) waiting += 1;
        else if (s.outcome === "accepted") accepted += 1;
        else if (s.outcome === "rejected") rejected += 1;
        else other += 1;
    }
    const n = (v) => ({ n: formatCount(v) });
    const parts = [translate(found === 1 ? "{n} share found" : "{n} shares found", n(found)), translate("{n} accepted", n(accepted))];
    if (rejected !== 0) parts.push(translate("{n} rejected", n(rejected)));
    if (other !== 0) parts.push(translate("{n} late or unanswered", n(other)));
    if (waiting !== 0) parts.push(translate("{n} waiting", n(waiting)));
    parts.push(translate(work === 1 ? "{n} piece of new work" : "{n} pieces of new work", n(work)));
    // Each language joins the parts its own way (Chinese with a full-width comma).
    return translate("{range}: {summary}.", { range: translate(range.label), summary: parts.join(translate(", ")) });
}

// The identity of the maps' structure: the miner rows' keys (or names) in order.
export function minerSetKey(miners) {
    return (Array.isArray(miners) ? miners : []).map((m) => String(m?.key ?? m?.name ?? "")).join("\n");
}

export function mapTitle(miner, i, translate = english) {
    const id = parseStableId(miner?.key);
    return id ? translate("GPU {n} · Bus {bus}", { n: i, bus: id.bus }) : translate("GPU {n}", { n: i });
}

// A GPU's pass through its grid: seconds, or null without speed or size.
export function passSeconds(miner) {
    const tilesPerSecond = toNumber(miner?.hashrate) / TILE_HASHES;
    const tiles = toNumber(miner?.pass_tiles);
    if (!(tilesPerSecond > 0) || !(tiles > 0)) return null;
    return tiles / tilesPerSecond;
}

// How many times the on-screen sweep (6 s a pass) is slowed against the real one.
export const slowDown = (pass) => Math.max(1, Math.round(6 / pass));

export function recentFinds(shares, device, now) {
    return shares.filter((s) => s.device === device && now - s.found <= FIND_LIFETIME_MS);
}

// The texts of one GPU's map block.
export function mapCards(miner, i, shares, now, blockExtra, translate = english) {
    const mining = miner?.mining === true;
    const pass = passSeconds(miner);
    const finds = recentFinds(shares, i, now);
    const counts = Object.fromEntries(LUCK_TIERS.map((t) => [t.id, 0]));
    for (const s of finds) counts[luckTier(s.hashBits, s.targetBits, blockExtra)] += 1;
    const newest = finds.length ? finds[finds.length - 1] : null;
    let newestCard;
    if (newest) {
        const tierId = luckTier(newest.hashBits, newest.targetBits, blockExtra);
        const latency = latencyOf(newest);
        const result = newest.outcome === "accepted" && latency !== null
            ? translate("accepted in {seconds} s", { seconds: seconds1(latency) })
            : (outcomeLabel(newest.outcome, translate) ?? translate("waiting for the pool")).toLowerCase();
        newestCard = {
            tier: tierId,
            colour: tierById(tierId).colour,
            title: translate("{tier} · {luck}", { tier: translate(tierById(tierId).name), luck: luckText(newest.hashBits, newest.targetBits, translate).toLowerCase() }),
            detail: `${formatAgo(newest.found, now, translate)} · ${result}`,
        };
    } else {
        newestCard = { tier: null, colour: null, title: translate("None yet"), detail: translate("Shares are rare, so this can take a few minutes.") };
    }
    const note = mining && pass !== null && slowDown(pass) > 1
        ? translate("The square is every guess this GPU tries, searched top to bottom. The glowing sweep is slowed {n}× so you can see it. Dots are real finds, placed where they were found, in their quality colour.", { n: slowDown(pass) })
        : translate("The square is every guess this GPU tries, searched top to bottom. Dots are real finds, placed where they were found, in their quality colour.");
    return {
        mining,
        searched: mining ? translate("{n} times", { n: formatCount(toNumber(miner?.rotations) + 1) }) : translate("Not mining"),
        pass: pass === null ? NA : pass < 1 ? `${Math.round(pass * 1000)} ms` : `${pass.toFixed(1)} s`,
        note,
        counts,
        newest: newestCard,
    };
}

// The finds the luck chart shows: found in the window, with both bits known.
export function luckFinds(shares, w) {
    return shares.filter((s) => within(s.found, w) && extraBits(s.hashBits, s.targetBits) !== null);
}

export function luckNote(finds, hashrate, blockExtra, translate = english) {
    const last = finds.length ? finds[finds.length - 1] : null;
    const p = last ? bitsOf(last.targetBits) : null;
    const every = p === null ? null : expectedSecondsPerShare(p, hashrate);
    if (every === null) return translate("Shares show up here as your GPUs find them.");
    let text = translate("Each dot is a share. Only about 1 guess in {n} is good enough, so at your current speed you find one about every {every} on average. Like loot, finds come in qualities: about half are Common, a quarter Uncommon, and each tier up is rarer still. Every accepted share counts the same; hollow rings are ones the pool didn't count.",
        { n: formatCount(2 ** Math.min(p, 52)), every: formatDuration(every) });
    const b = bitsOf(blockExtra);
    if (b !== null) {
        const next = translate("A Mythic find, one that clears the red block line, would be a whole new block for the pool. That's about {times} rarer than a share: at your speed alone, about once every {wait}.",
            { times: formatMultiplier(2 ** b), wait: formatLongDuration(expectedSecondsPerShare(p + b, hashrate), translate) });
        // Chinese puts no blank between sentences.
        text = translate("{sentence} {next}", { sentence: text, next });
    }
    return text;
}

const RESULT_CLASS = { accepted: "status-mining", rejected: "status-unsupported" };

// The latest shares table: one row per answered share, newest first; null without any.
export function recentRows(feed, now, blockExtra, translate = english) {
    if (!feed.recent.length) return null;
    return feed.recent.map((s) => {
        const tierId = luckTier(s.hashBits, s.targetBits, blockExtra);
        const device = bitsOf(s.device);
        const label = outcomeLabel(s.outcome, translate) ?? NA;
        const latency = latencyOf(s);
        return {
            when: formatAgo(s.answered ?? s.found, now, translate),
            gpu: device === null ? NA : translate("GPU {n}", { n: device }),
            where: translate("row {row}, column {col}", { row: formatCount(s.row), col: formatCount(s.col) }),
            luck: translate("{tier} · {luck}", { tier: translate(tierById(tierId).name), luck: luckText(s.hashBits, s.targetBits, translate).toLowerCase() }),
            colour: tierById(tierId).colour,
            result: s.lateAnswer === true ? translate("{outcome} (late)", { outcome: label }) : label,
            resultClass: RESULT_CLASS[s.outcome] ?? "subtle",
            latency: latency === null ? NA : `${formatCount(latency)} ms`,
        };
    });
}
