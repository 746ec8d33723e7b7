#!/usr/bin/env python3
"""Reference bech32/bech32m, written from the published algorithm, used as the tests' oracle.

  bech32_ref.py check    verifies the published BIP-350 vectors and prints their verdicts
  bech32_ref.py fixtures prints the zlv addresses the wallet tests use
"""
import sys

CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"
GEN = [0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD, 0x2A1462B3]
BECH32 = 1
BECH32M = 0x2BC830A3


def polymod(values):
    chk = 1
    for v in values:
        top = chk >> 25
        chk = ((chk & 0x1FFFFFF) << 5) ^ v
        for i in range(5):
            if (top >> i) & 1:
                chk ^= GEN[i]
    return chk


def hrp_expand(hrp):
    return [ord(c) >> 5 for c in hrp] + [0] + [ord(c) & 31 for c in hrp]


def checksum(hrp, data, const):
    pm = polymod(hrp_expand(hrp) + data + [0] * 6) ^ const
    return [(pm >> 5 * (5 - i)) & 31 for i in range(6)]


def encode(hrp, data, const):
    return hrp + "1" + "".join(CHARSET[d] for d in data + checksum(hrp, data, const))


def convertbits(data, frombits, tobits, pad):
    acc = bits = 0
    out = []
    for v in data:
        acc = (acc << frombits) | v
        bits += frombits
        while bits >= tobits:
            bits -= tobits
            out.append((acc >> bits) & ((1 << tobits) - 1))
    if pad and bits:
        out.append((acc << (tobits - bits)) & ((1 << tobits) - 1))
    elif not pad and (bits > 4 or (acc << (tobits - bits)) & ((1 << tobits) - 1)):
        return None
    return out


def verify(text):
    """Checksum constant of a bech32 string, or None when it is not one."""
    if any(ord(c) < 33 or ord(c) > 126 for c in text) or len(text) > 90:
        return None
    if text.lower() != text and text.upper() != text:
        return None
    text = text.lower()
    pos = text.rfind("1")
    if pos < 1 or pos + 7 > len(text):
        return None
    if any(c not in CHARSET for c in text[pos + 1:]):
        return None
    data = [CHARSET.find(c) for c in text[pos + 1:]]
    pm = polymod(hrp_expand(text[:pos]) + data)
    return {BECH32: "bech32", BECH32M: "bech32m"}.get(pm, "bad")


VALID_BECH32M = [
    "A1LQFN3A",
    "a1lqfn3a",
    "an83characterlonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11sg7hg6",
    "abcdef1l7aum6echk45nj3s0wdvt2fg8x9yrzpqzd3ryx",
    "11llllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllludsr8",
    "split1checkupstagehandshakeupstreamerranterredcaperredlc445v",
    "?1v759aa",
]
INVALID_BECH32M = [
    "\x201xj0phk", "\x7f1g6xzxy", "\x801vctc34",
    "an84characterslonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11429s2f",
    "qyrz8wqd2c9m", "1qyrz8wqd2c9m", "y1b0jsk6g", "lt1igcx5c0", "in1muywd", "mm1crxm3i",
    "au1s5cgom", "M1VUXWEZ", "16plkw9", "1p2gdwpf",
]
SEGWIT = [
    ("BC1QW508D6QEJXTDG4Y5R3ZARVARY0C5XW7KV8F3T4", "bech32"),
    ("tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sl5k7", "bech32"),
    ("bc1pw508d6qejxtdg4y5r3zarvary0c5xw7kw508d6qejxtdg4y5r3zarvary0c5xw7kt5nd6y", "bech32m"),
    ("BC1SW50QGDZ25J", "bech32m"),
    ("bc1zw508d6qejxtdg4y5r3zarvaryvaxxpcs", "bech32m"),
    ("tb1qqqqqp399et2xygdj5xreqhjjvcmzhxw4aywxecjdzew6hylgvsesrxh6hy", "bech32"),
    ("tb1pqqqqp399et2xygdj5xreqhjjvcmzhxw4aywxecjdzew6hylgvsesf3hn0c", "bech32m"),
    ("bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqzk5jj0", "bech32m"),
]


def check():
    ok = True
    for v in VALID_BECH32M:
        r = verify(v)
        print("valid  ", r, repr(v))
        ok &= r == "bech32m"
    for v in INVALID_BECH32M:
        r = verify(v)
        print("invalid", r, repr(v))
        ok &= r != "bech32m"
    for v, want in SEGWIT:
        r = verify(v)
        print("segwit ", r, v)
        ok &= r == want
    print("all as published" if ok else "MISMATCH")
    return 0 if ok else 1


def fixtures():
    prog = list(range(1, 33))  # 01 02 .. 20
    five = convertbits(prog, 8, 5, True)
    print("valid        ", encode("zlv", [1] + five, BECH32M))
    print("bech32 const ", encode("zlv", [1] + five, BECH32))
    print("version 0    ", encode("zlv", [0] + five, BECH32M))
    print("20-byte prog ", encode("zlv", [1] + convertbits(prog[:20], 8, 5, True), BECH32M))
    bad_pad = five[:]
    bad_pad[-1] |= 1  # a non-zero bit in the 4 bits left over
    print("pad bits set ", encode("zlv", [1] + bad_pad, BECH32M))
    print("checksum only", encode("zlv", [], BECH32M))
    print("33-byte prog ", encode("zlv", [1] + convertbits(prog + [33], 8, 5, True), BECH32M))
    print("zero program ", encode("zlv", [1] + convertbits([0] * 32, 8, 5, True), BECH32M))
    return 0


if __name__ == "__main__":
    sys.exit({"check": check, "fixtures": fixtures}[sys.argv[1]]())
