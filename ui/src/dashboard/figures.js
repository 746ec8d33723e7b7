// The dashboard's figures as texts. Pure: the text lookup comes in as an argument.
import { NA, formatCount, formatFractionPercent, formatSpeed, isRunningPhase } from "../format.js";
import { english } from "../i18n.js";


// Shares the pool turned down, was late for or had twice, among all it answered.
export function rejectRateText(shares) {
    const bad = shares.rejected + shares.stale + shares.duplicate;
    const answered = shares.accepted + bad;
    if (!(answered > 0)) return NA;
    const pct = (bad / answered) * 100;
    return pct < 10 ? `${pct.toFixed(1)}%` : `${Math.round(pct)}%`;
}

export function lostSharesText(shares, translate = english) {
    const lost = shares.notSent + shares.unanswered;
    return lost === 0 ? translate("None lost before the pool") : translate("{n} lost before the pool", { n: formatCount(lost) });
}

export function efficiencyText(value, unit, translate = english) {
    const n = Number(value);
    if (!Number.isFinite(n) || !(n > 0)) return NA;
    return translate("{speed} per W", { speed: formatSpeed(n, unit) });
}

// The unit part of an efficiency (" per W" in English) split off for a smaller type; null when
// the text has no such part after its first character.
export function splitEfficiency(text, translate = english) {
    const unit = translate("{speed} per W", { speed: "" });
    const at = unit === "" ? -1 : text.lastIndexOf(unit);
    if (at < 1) return null;
    return { plain: text.slice(0, at), unit: text.slice(at) };
}

// The three fee rows: texts and the extra sentences of their tips.
export function feeRows(aggregate, devFeeWallet, wallet, translate = english) {
    const waived = devFeeWallet !== "" && devFeeWallet === wallet;
    if (waived) {
        const extra = translate("No fee is taken on this computer: your payout wallet is the developer wallet.");
        return {
            ratio: translate("Not charged"), deficit: translate("Nothing"), active: translate("No"),
            extra: { ratio: extra, deficit: extra, active: extra },
        };
    }
    const { feeRatio, feeDeficit, feeTotalWork, feeActive } = aggregate;
    let deficit = translate("Nothing");
    if (feeDeficit > 0) {
        deficit = feeTotalWork > 0 ? translate("{percent} of your work", { percent: formatFractionPercent(feeDeficit / feeTotalWork) }) : translate("A little");
    }
    return {
        ratio: formatFractionPercent(feeRatio),
        deficit,
        active: translate(feeActive ? "Yes" : "No"),
        extra: { ratio: "", deficit: feeDeficit !== 0 ? translate("Raw ledger value: {n} work units.", { n: formatCount(feeDeficit) }) : "", active: "" },
    };
}

export function devicesCountText(aggregate, translate = english) {
    if (aggregate.deviceCount === 0) return "";
    if (aggregate.onlineCount > 0) return translate("{online} of {total} reporting", { online: aggregate.onlineCount, total: aggregate.deviceCount });
    return translate("{n} found", { n: aggregate.deviceCount });
}

// The connection line under the speed.
export function connectionText(state, hasWallet, poolName, translate = english) {
    const pool = poolName !== "" ? poolName : translate("your pool");
    const running = isRunningPhase(state?.phase);
    if (running && state?.pool?.connected) return translate("Connected to {pool}.", { pool });
    if (running) return translate("Connecting to {pool}…", { pool });
    return translate(hasWallet ? "Ready. Press Start mining to begin." : "Add your wallet address in Settings to start.");
}
