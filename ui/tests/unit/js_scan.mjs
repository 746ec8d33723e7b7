// A small JavaScript scanner: enough of the grammar (strings, templates, comments, regular
// expressions, brackets) to find the texts the page passes to its text lookup.
import { readdirSync, statSync } from "node:fs";
import { join } from "node:path";

const PUNCT3 = ["===", "!==", "...", "**=", "??=", "&&=", "||=", ">>>"];
const PUNCT2 = ["=>", "?.", "??", "==", "!=", "<=", ">=", "&&", "||", "++", "--", "+=", "-=", "*=", "/=", "**", "<<", ">>"];
const REGEX_AFTER_WORD = new Set(["return", "typeof", "case", "do", "else", "in", "of", "new", "delete", "void", "throw", "instanceof", "yield", "await"]);

export function tokenize(src) {
    const out = [];
    let i = 0;
    const prevAllowsRegex = () => {
        const p = out[out.length - 1];
        if (!p) return true;
        if (p.type === "word") return REGEX_AFTER_WORD.has(p.value);
        if (p.type === "num" || p.type === "str" || p.type === "tpl" || p.type === "regex") return false;
        return ![")", "]", "}"].includes(p.value);
    };
    const readString = (q) => {
        let v = "";
        i++;
        while (i < src.length && src[i] !== q) {
            if (src[i] === "\\") {
                const c = src[i + 1];
                const map = { n: "\n", t: "\t", r: "\r", "\\": "\\", "'": "'", '"': '"', "`": "`", "0": "\0" };
                if (c === "u") {
                    if (src[i + 2] === "{") { const e = src.indexOf("}", i); v += String.fromCodePoint(parseInt(src.slice(i + 3, e), 16)); i = e + 1; continue; }
                    v += String.fromCharCode(parseInt(src.slice(i + 2, i + 6), 16)); i += 6; continue;
                }
                if (c === "x") { v += String.fromCharCode(parseInt(src.slice(i + 2, i + 4), 16)); i += 4; continue; }
                if (c === "\n") { i += 2; continue; }
                v += map[c] ?? c; i += 2; continue;
            }
            if (q !== "`" && src[i] === "\n") throw new Error(`unterminated string at ${i}`);
            if (q === "`" && src[i] === "$" && src[i + 1] === "{") return null;
            v += src[i++];
        }
        i++;
        return v;
    };
    // The open substitutions of template literals, each with its own brace depth.
    const templates = [];
    // Reads template text from i up to its end or its next substitution.
    const templateChunk = (start) => {
        while (i < src.length && src[i] !== "`") {
            if (src[i] === "\\") { i += 2; continue; }
            if (src[i] === "$" && src[i + 1] === "{") {
                i += 2;
                templates.push(0);
                out.push({ type: "tpl-head", value: null, start, end: i });
                return;
            }
            i++;
        }
        i++;
        out.push({ type: "tpl", value: null, start, end: i });
    };
    while (i < src.length) {
        const c = src[i];
        if (/\s/.test(c)) { i++; continue; }
        if (c === "/" && src[i + 1] === "/") { while (i < src.length && src[i] !== "\n") i++; continue; }
        if (c === "/" && src[i + 1] === "*") { const e = src.indexOf("*/", i + 2); i = e < 0 ? src.length : e + 2; continue; }
        const start = i;
        if (c === "'" || c === '"' || c === "`") {
            const v = readString(c);
            if (v === null) templateChunk(start);
            else out.push({ type: c === "`" ? "tpl" : "str", value: v, start, end: i });
            continue;
        }
        if (templates.length && (c === "{" || c === "}")) {
            if (c === "}" && templates[templates.length - 1] === 0) {
                templates.pop();
                i++;
                templateChunk(start);
                continue;
            }
            templates[templates.length - 1] += c === "{" ? 1 : -1;
        }
        if (/[A-Za-z_$]/.test(c)) {
            while (i < src.length && /[\w$]/.test(src[i])) i++;
            out.push({ type: "word", value: src.slice(start, i), start, end: i });
            continue;
        }
        if (/[0-9]/.test(c) || (c === "." && /[0-9]/.test(src[i + 1]))) {
            while (i < src.length && /[\w.]/.test(src[i])) i++;
            out.push({ type: "num", value: src.slice(start, i), start, end: i });
            continue;
        }
        if (c === "/" && prevAllowsRegex()) {
            i++;
            let inClass = false;
            while (i < src.length) {
                const d = src[i];
                if (d === "\\") { i += 2; continue; }
                if (d === "\n") throw new Error(`unterminated regex at ${start}`);
                if (d === "[") inClass = true;
                else if (d === "]") inClass = false;
                else if (d === "/" && !inClass) break;
                i++;
            }
            i++;
            while (/[a-z]/.test(src[i] ?? "")) i++;
            out.push({ type: "regex", value: src.slice(start, i), start, end: i });
            continue;
        }
        const three = src.slice(i, i + 3), two = src.slice(i, i + 2);
        const p = PUNCT3.includes(three) ? three : PUNCT2.includes(two) && !(two === "?." && /[0-9]/.test(src[i + 2])) ? two : c;
        i += p.length;
        out.push({ type: "punct", value: p, start, end: i });
    }
    return out;
}

const OPEN = new Set(["(", "[", "{"]), CLOSE = new Set([")", "]", "}"]);

// The call sites of the named callees: { callee, args: [tokens...], start }.
export function findCalls(tokens, callees) {
    const calls = [];
    for (let k = 0; k < tokens.length; k++) {
        const tk = tokens[k];
        if (tk.type !== "punct" || tk.value !== "(" || k === 0) continue;
        const w = tokens[k - 1];
        if (w.type !== "word") continue;
        let name = w.value, j = k - 1;
        while (j >= 2 && tokens[j - 1].value === "." && tokens[j - 2].type === "word") { name = `${tokens[j - 2].value}.${name}`; j -= 2; }
        if (j >= 1 && tokens[j - 1].value === ".") continue; // a member of something longer
        if (!callees.has(name)) continue;
        if (j >= 1 && tokens[j - 1].value === "function") continue;
        const args = [];
        let cur = [], depth = 0, m = k + 1;
        for (; m < tokens.length; m++) {
            const t = tokens[m];
            if (t.type === "punct" && OPEN.has(t.value)) depth++;
            if (t.type === "punct" && CLOSE.has(t.value)) {
                if (depth === 0) break;
                depth--;
            }
            if (depth === 0 && t.value === "," && t.type === "punct") { args.push(cur); cur = []; continue; }
            cur.push(t);
        }
        if (cur.length) args.push(cur);
        if (tokens[m + 1]?.value === "{") continue; // a method's definition
        calls.push({ callee: name, args, start: tk.start });
    }
    return calls;
}

// The texts an argument can be: a literal, or a condition choosing between literals; null otherwise.
export function literalKeys(expr) {
    if (expr.length === 1 && (expr[0].type === "str" || expr[0].type === "tpl") && expr[0].value !== null) return [expr[0].value];
    let depth = 0, q = -1;
    for (let k = 0; k < expr.length; k++) {
        const t = expr[k];
        if (t.type !== "punct") continue;
        if (OPEN.has(t.value)) depth++;
        else if (CLOSE.has(t.value)) depth--;
        else if (depth === 0 && t.value === "?" && q < 0) { q = k; break; }
    }
    if (q < 0) return null;
    let nested = 0, colon = -1;
    depth = 0;
    for (let k = q + 1; k < expr.length; k++) {
        const t = expr[k];
        if (t.type !== "punct") continue;
        if (OPEN.has(t.value)) depth++;
        else if (CLOSE.has(t.value)) depth--;
        else if (depth === 0 && t.value === "?") nested++;
        else if (depth === 0 && t.value === ":") { if (nested === 0) { colon = k; break; } nested--; }
    }
    if (colon < 0) return null;
    const a = literalKeys(expr.slice(q + 1, colon)), b = literalKeys(expr.slice(colon + 1));
    return a && b ? [...a, ...b] : null;
}

export function sourceFiles(dir) {
    const out = [];
    for (const name of readdirSync(dir).sort()) {
        const p = join(dir, name);
        if (statSync(p).isDirectory()) out.push(...sourceFiles(p));
        else if (name.endsWith(".js")) out.push(p);
    }
    return out;
}
