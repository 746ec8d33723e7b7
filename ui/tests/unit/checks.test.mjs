import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import { bech32m } from "bech32";

import { makeTranslate } from "../../src/i18n.js";
import { checkPoolAddress, checkRigName, checkWalletAddress, looksLikeSeedPhrase, trimWhiteSpace, validateSettings } from "../../src/settings/checks.js";

// The vectors the service's codec, endpoint and configuration tests read too.
const VECTORS = JSON.parse(readFileSync(new URL("../../../pool/tests/address_vectors.json", import.meta.url), "utf8"));

// An outside bech32m decoder's verdict on a ZLV payout address.
function outsideVerdict(text) {
    let d;
    try {
        d = bech32m.decode(text);
    } catch {
        return false;
    }
    if (d.prefix !== "zlv" || d.words[0] !== 1) return false;
    return bech32m.fromWordsUnsafe(d.words.slice(1))?.length === 32;
}

test("wallet vectors: the page's check, and an outside decoder agrees", () => {
    for (const row of VECTORS.wallet) {
        const got = checkWalletAddress(row.input);
        const want = row.page;
        if (want.ok) assert.deepEqual(got, { ok: true, value: want.value }, row.name);
        else assert.equal(got.code, want.code, `${row.name}: ${got.error}`);
        assert.equal(got.ok, outsideVerdict(row.input), `${row.name}: the outside decoder disagrees`);
        assert.equal(got.ok, row.codec.ok, `${row.name}: page and codec must agree`);
        if (got.ok) assert.equal(got.value, row.codec.value, row.name);
    }
});

test("pool vectors", () => {
    for (const row of VECTORS.pool) {
        const got = checkPoolAddress(row.input);
        if (row.page.ok) {
            assert.equal(got.ok, true, `${row.input}: ${got.error}`);
            assert.equal(got.value, row.input);
            assert.equal(got.tls, row.page.tls, row.input);
            assert.equal(got.warning, row.page.tls ? "Encrypted (stratum+ssl) pool addresses aren't supported yet; use the stratum+tcp address instead." : "", row.input);
        } else {
            assert.equal(got.code, row.page.code, `${row.input}: ${got.error}`);
        }
    }
});

test("rig name and seed phrase vectors", () => {
    for (const row of VECTORS.rig) {
        const got = checkRigName(row.input);
        if (row.page.ok) assert.deepEqual(got, { ok: true, value: row.page.value }, row.name);
        else assert.equal(got.code, row.page.code, row.name);
    }
    for (const row of VECTORS.seed) assert.equal(looksLikeSeedPhrase(row.input), row.page, JSON.stringify(row.input));
});

test("every code has its message; the first failing rule gives it", () => {
    const W = VECTORS.wallet[0].input;
    const cases = [
        [checkWalletAddress, "", "Enter your ZLV wallet address (it starts with zlv1p)."],
        [checkWalletAddress, "my seed phrase is lost", "That looks like a seed phrase. Never paste a recovery phrase or private key here; enter only your public ZLV wallet address."],
        [checkWalletAddress, "zlv1 p", "A payout address cannot contain spaces."],
        [checkWalletAddress, "Z".repeat(91), "That address is too long. Copy it again from your wallet."],
        // Mixed case comes before the prefix: the prefix is never reached.
        [checkWalletAddress, "Abc1qq", "Mixed upper and lower case isn't allowed. Use all lowercase."],
        [checkWalletAddress, "zlvp", "That doesn't look like a ZLV address. It should start with zlv1p."],
        [checkWalletAddress, "zlv11p", "That isn't a ZLV address. ZLV addresses start with zlv1p."],
        [checkWalletAddress, "zlv1bbbbbbbb", "The address contains a character that can't appear in a ZLV address. Check for typos."],
        [checkWalletAddress, "zlv1qqqqq", "That address is too short. Copy it again from your wallet."],
        [checkWalletAddress, `${W.slice(0, -1)}q`, "There is a typo somewhere in this address. Copy it again from your wallet."],
        [checkWalletAddress, "zlv1x7jsu8", "Use your ZLV payout address, which starts with zlv1p."],
        [checkWalletAddress, "zlv1pqypqxpq9qcrsszg2pvxq6rs0zqg3yyc5ddfkwh", "That address is the wrong length. Copy it again from your wallet."],
        [checkPoolAddress, " \t", "Enter the pool address."],
        [checkPoolAddress, "host\u0085:1", "The pool address cannot contain spaces."],
        [checkPoolAddress, "tcp://host:1", "The pool address should start with stratum+tcp://."],
        [checkPoolAddress, "stratum://", "The pool address is missing the server name."],
        [checkPoolAddress, "stratum://host:1#", "Use the form stratum+tcp://server:port, with nothing after the port."],
        [checkPoolAddress, "[::1:1", "The IPv6 address is not closed."],
        [checkPoolAddress, "host", "The pool address is missing the port, for example :7048 at the end."],
        [checkPoolAddress, "::1:1", "Bracket an IPv6 host, for example [::1]:3333."],
        [checkPoolAddress, "h*st:1", "The server name contains characters that aren't allowed."],
        [checkPoolAddress, "host:99999", "The port must be between 1 and 65535."],
        [checkRigName, "r".repeat(257), "The rig name is too long (256 characters at most)."],
        [checkRigName, "a\u0000b", "The rig name contains a character that isn't allowed."],
    ];
    for (const [check, input, message] of cases) {
        const got = check(input);
        assert.equal(got.ok, false, input);
        assert.equal(got.error, message, input);
    }
    // The texts go through the lookup given, with placeholders left alone.
    const shout = (text) => text.toUpperCase();
    assert.equal(checkRigName("a\tb", shout).error, "THE RIG NAME CONTAINS A CHARACTER THAT ISN'T ALLOWED.");
    assert.equal(checkPoolAddress("stratum+ssl://h:1", shout).warning, "ENCRYPTED (STRATUM+SSL) POOL ADDRESSES AREN'T SUPPORTED YET; USE THE STRATUM+TCP ADDRESS INSTEAD.");
    assert.equal(checkWalletAddress(W, makeTranslate("zh")).ok, true);
});

// Inputs that break two rules at once: the earlier rule gives the code.
test("the rules run in their order", () => {
    const W = VECTORS.wallet[0].input;
    const q = "q".repeat(90);
    const v0 = (bytes) => bech32m.encode("zlv", [0, ...bech32m.toWords(new Uint8Array(bytes))]);
    const cases = [
        [checkWalletAddress, `zlv1 ${q}`, "whitespace"],
        [checkWalletAddress, `Zlv1${q}`, "too-long"],
        [checkWalletAddress, "Bc1qqqqqq", "mixed-case"],
        [checkWalletAddress, "bc1bbbbbb", "wrong-hrp"],
        [checkWalletAddress, "zlv1b", "invalid-character"],
        [checkWalletAddress, `${v0(20).slice(0, -1)}q`, "bad-checksum"],
        [checkWalletAddress, v0(20), "witness-version"],
        [checkWalletAddress, W.replace("zlv1", "ZLV1"), "mixed-case"],
        [checkPoolAddress, "http://a b:1", "whitespace"],
        [checkPoolAddress, "http://", "scheme"],
        [checkPoolAddress, "stratum://:1/x", "not-host-port"],
        [checkPoolAddress, "[a$]:0", "host"],
        [checkPoolAddress, "a:b$:1", "unbracketed-ipv6"],
        [checkPoolAddress, "$:0", "host"],
        [checkRigName, `r\t${"r".repeat(256)}`, "too-long"],
    ];
    for (const [check, input, code] of cases) assert.equal(check(input).code, code, JSON.stringify(input));
});

test("trimming uses Unicode's white space, not JavaScript's", () => {
    const W = VECTORS.wallet[0].input;
    assert.equal(trimWhiteSpace("\u0085\u3000 x\u00a0\t"), "x");
    assert.equal(trimWhiteSpace("\ufeffx"), "\ufeffx");
    assert.deepEqual(checkWalletAddress(`\u3000 ${W.toUpperCase()}\n`), { ok: true, value: W });
    assert.equal(checkWalletAddress(`\ufeff${W}`).code, "wrong-hrp");
    assert.deepEqual(checkPoolAddress("\u2028 host:1 "), { ok: true, value: "host:1", tls: false, warning: "" });
    assert.deepEqual(checkRigName("\u0085\u205f"), { ok: true, value: "default" });
    assert.deepEqual(checkRigName("\u00a0rig\u00a0one\u00a0"), { ok: true, value: "rig\u00a0one" });
});

test("validateSettings", () => {
    const W = VECTORS.wallet[0].input;
    const base = { pool_url: "stratum+tcp://pool.invalid:7048", pool_preset: "pool-a-tcp", wallet: "", worker: "default", target_mode: "scaled" };
    const POOL_EMPTY = "Enter your pool's address, or pick a pool from the list.";
    const cases = [
        ["all fine, wallet empty", {}, {}],
        ["wallet upper case", { wallet: W.toUpperCase() }, {}],
        ["custom and blank", { pool_preset: "custom", pool_url: "  " }, { pool_url: POOL_EMPTY }],
        ["preset and blank", { pool_url: "" }, {}],
        ["bad address", { pool_preset: "custom", pool_url: "host" }, { pool_url: "The pool address is missing the port, for example :7048 at the end." }],
        ["three at once", { pool_preset: "custom", pool_url: "", wallet: "zlv1", worker: "a\tb" }, {
            pool_url: POOL_EMPTY,
            worker: "The rig name contains a character that isn't allowed.",
            wallet: "That address is too short. Copy it again from your wallet.",
        }],
        ["mode", { target_mode: "Scaled" }, { target_mode: "Choose Scaled or Direct." }],
        ["an ssl address is no error", { pool_url: "stratum+ssl://h:1" }, {}],
    ];
    for (const [name, patch, errors] of cases) {
        const got = validateSettings({ ...base, ...patch });
        assert.deepEqual(got, { ok: Object.keys(errors).length === 0, errors }, name);
    }
});
