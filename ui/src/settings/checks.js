// The checks the page runs on the payout wallet, the pool address and the rig name before
// anything is saved or sent, one message per rule. Pure functions: the service checks the same
// values again when mining starts, these exist to put a precise message under the field.
//
// "Whitespace" is Unicode's White_Space list, the one the service uses: JavaScript's \s would
// leave out U+0085 and add U+FEFF.
import { english } from "../i18n.js";

const WS = "\\u0009-\\u000D\\u0020\\u0085\\u00A0\\u1680\\u2000-\\u200A\\u2028\\u2029\\u202F\\u205F\\u3000";
const HAS_WS = new RegExp(`[${WS}]`, "u");
const WS_RUN = new RegExp(`[${WS}]+`, "u");
const EDGES = new RegExp(`^[${WS}]+|[${WS}]+$`, "gu");

export function trimWhiteSpace(text) {
    return String(text ?? "").replace(EDGES, "");
}

// Whole words only, so "seedphrase" alone is caught and a fragment inside an address never is.
const SEED_WORDS = new RegExp(
    `(?<![\\p{L}\\p{N}])(?:mnemonic|seed[${WS}]*phrase|recovery[${WS}]*phrase|private[${WS}]*key|secret[${WS}]*key)(?![\\p{L}\\p{N}])`,
    "iu",
);
const SEED_PHRASE_WORDS = 12;

export function looksLikeSeedPhrase(text) {
    const t = trimWhiteSpace(text);
    if (t === "") return false;
    return t.split(WS_RUN).length >= SEED_PHRASE_WORDS || SEED_WORDS.test(t);
}

const fail = (code, error, translate) => ({ ok: false, code, error: translate(error) });

// --- the payout wallet: bech32m, prefix "zlv", witness version 1, a 32-byte program ---------

const CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
const HRP = "zlv";
const MAX_ADDRESS = 90;
const CHECKSUM_LEN = 6;
const BECH32M_CONST = 0x2bc830a3;
const GEN = [0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3];

export function bech32Polymod(values) {
    let chk = 1;
    for (const v of values) {
        const top = chk >>> 25;
        chk = ((chk & 0x1ffffff) << 5) ^ v;
        for (let i = 0; i < 5; i++) if ((top >>> i) & 1) chk ^= GEN[i];
    }
    return chk >>> 0;
}

export function hrpExpand(hrp) {
    const codes = [...hrp].map((c) => c.charCodeAt(0));
    return [...codes.map((c) => c >> 5), 0, ...codes.map((c) => c & 31)];
}

// 5-bit groups to bytes without padding: null when more than 4 bits are left or they are not 0.
export function regroupToBytes(groups) {
    let acc = 0;
    let bits = 0;
    const out = [];
    for (const g of groups) {
        acc = ((acc << 5) | g) & 0xfff;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push((acc >> bits) & 0xff);
        }
    }
    if (bits > 4 || (acc & ((1 << bits) - 1)) !== 0) return null;
    return out;
}

// Letters here are ASCII, as in the service's codec.
const asciiLower = (s) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());

export function checkWalletAddress(text, translate = english) {
    const t = trimWhiteSpace(text);
    if (t === "") return fail("empty", "Enter your ZLV wallet address (it starts with zlv1p).", translate);
    if (looksLikeSeedPhrase(t)) {
        return fail("seed-phrase", "That looks like a seed phrase. Never paste a recovery phrase or private key here; enter only your public ZLV wallet address.", translate);
    }
    if (HAS_WS.test(t)) return fail("whitespace", "A payout address cannot contain spaces.", translate);
    if ([...t].length > MAX_ADDRESS) return fail("too-long", "That address is too long. Copy it again from your wallet.", translate);
    if (/[A-Z]/.test(t) && /[a-z]/.test(t)) return fail("mixed-case", "Mixed upper and lower case isn't allowed. Use all lowercase.", translate);
    const lower = asciiLower(t);
    const sep = lower.lastIndexOf("1");
    if (sep <= 0) return fail("missing-separator", "That doesn't look like a ZLV address. It should start with zlv1p.", translate);
    if (lower.slice(0, sep) !== HRP) return fail("wrong-hrp", "That isn't a ZLV address. ZLV addresses start with zlv1p.", translate);
    const data = [...lower.slice(sep + 1)].map((c) => CHARSET.indexOf(c));
    if (data.some((v) => v < 0)) {
        return fail("invalid-character", "The address contains a character that can't appear in a ZLV address. Check for typos.", translate);
    }
    if (data.length < CHECKSUM_LEN) return fail("short", "That address is too short. Copy it again from your wallet.", translate);
    if (bech32Polymod([...hrpExpand(HRP), ...data]) !== BECH32M_CONST) {
        return fail("bad-checksum", "There is a typo somewhere in this address. Copy it again from your wallet.", translate);
    }
    if (data.length === CHECKSUM_LEN || data[0] !== 1) {
        return fail("witness-version", "Use your ZLV payout address, which starts with zlv1p.", translate);
    }
    const program = regroupToBytes(data.slice(1, data.length - CHECKSUM_LEN));
    if (!program || program.length !== 32) {
        return fail("program-length", "That address is the wrong length. Copy it again from your wallet.", translate);
    }
    return { ok: true, value: lower };
}

// --- the pool address: [scheme://]host:port ----------------------------------------------

const SCHEMES = ["stratum", "stratum+tcp", "stratum+ssl"];

export function checkPoolAddress(text, translate = english) {
    const t = trimWhiteSpace(text);
    if (t === "") return fail("empty", "Enter the pool address.", translate);
    if (HAS_WS.test(t)) return fail("whitespace", "The pool address cannot contain spaces.", translate);
    let scheme = null;
    let rest = t;
    const mark = t.indexOf("://");
    if (mark >= 0) {
        scheme = t.slice(0, mark);
        rest = t.slice(mark + 3);
        if (!SCHEMES.includes(scheme)) return fail("scheme", "The pool address should start with stratum+tcp://.", translate);
    }
    const noHost = () => fail("missing-host", "The pool address is missing the server name.", translate);
    const noPort = () => fail("missing-port", "The pool address is missing the port, for example :7048 at the end.", translate);
    if (rest === "") return noHost();
    if (/[/?#@]/.test(rest)) return fail("not-host-port", "Use the form stratum+tcp://server:port, with nothing after the port.", translate);
    let host;
    let port;
    if (rest.startsWith("[")) {
        const close = rest.indexOf("]");
        if (close < 0) return fail("missing-host", "The IPv6 address is not closed.", translate);
        host = rest.slice(1, close);
        const after = rest.slice(close + 1);
        if (!after.startsWith(":")) return noPort();
        port = after.slice(1);
    } else {
        const colon = rest.lastIndexOf(":");
        if (colon <= 0) return noPort();
        host = rest.slice(0, colon);
        port = rest.slice(colon + 1);
        if (host.includes(":")) return fail("unbracketed-ipv6", "Bracket an IPv6 host, for example [::1]:3333.", translate);
    }
    if (host === "") return noHost();
    if (!/^[A-Za-z0-9._:%-]+$/.test(host)) return fail("host", "The server name contains characters that aren't allowed.", translate);
    // Decimal digits with an optional "+", as the service reads a port ("1e3" and "0x10" fail).
    const n = /^\+?[0-9]+$/.test(port) ? Number(port.replace(/^\+/, "")) : NaN;
    if (!(n >= 1 && n <= 65535)) return fail("port", "The port must be between 1 and 65535.", translate);
    const tls = scheme === "stratum+ssl";
    return {
        ok: true,
        value: t,
        tls,
        warning: tls ? translate("Encrypted (stratum+ssl) pool addresses aren't supported yet; use the stratum+tcp address instead.") : "",
    };
}

// --- the rig name (the pool's worker name) -------------------------------------------------

const MAX_RIG = 256;

export function checkRigName(text, translate = english) {
    const t = trimWhiteSpace(text);
    const value = t === "" ? "default" : t;
    if (value.length > MAX_RIG) return fail("too-long", "The rig name is too long (256 characters at most).", translate);
    // eslint-disable-next-line no-control-regex
    if (/[\u0000-\u001F\u007F]/.test(value)) return fail("control", "The rig name contains a character that isn't allowed.", translate);
    return { ok: true, value };
}

// A settings record before it is saved: the fields in error with their messages.
export function validateSettings(settings, translate = english) {
    const s = settings ?? {};
    const errors = {};
    const url = typeof s.pool_url === "string" ? s.pool_url : "";
    if (trimWhiteSpace(url) !== "") {
        const pool = checkPoolAddress(url, translate);
        if (!pool.ok) errors.pool_url = pool.error;
    } else if (s.pool_preset === "custom") {
        errors.pool_url = translate("Enter your pool's address, or pick a pool from the list.");
    }
    const rig = checkRigName(s.worker, translate);
    if (!rig.ok) errors.worker = rig.error;
    const wallet = typeof s.wallet === "string" ? s.wallet : "";
    if (trimWhiteSpace(wallet) !== "") {
        const w = checkWalletAddress(wallet, translate);
        if (!w.ok) errors.wallet = w.error;
    }
    if (s.target_mode !== "direct" && s.target_mode !== "scaled") errors.target_mode = translate("Choose Scaled or Direct.");
    return { ok: Object.keys(errors).length === 0, errors };
}
