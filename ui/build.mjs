// Bundles the page into dist/: index.html, one script and one style sheet under assets/, their
// names carrying content hashes.
import { build } from "esbuild";
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2] ?? join(here, "dist");
const poolHost = process.env.ZLV_DEFAULT_POOL_HOST || "pool.invalid";
const pools = {
    first: {
        key: process.env.ZLV_POOL_A_KEY || "pool-a",
        label: process.env.ZLV_POOL_A_LABEL || "Pool A",
        globalHost: poolHost,
        regionHost: process.env.ZLV_POOL_A_REGION_HOST || "{region}.pool-a.invalid",
    },
    second: {
        key: process.env.ZLV_POOL_B_KEY || "pool-b",
        label: process.env.ZLV_POOL_B_LABEL || "Pool B",
        host: process.env.ZLV_POOL_B_HOST || "vardiff.pool-b.invalid",
    },
};

const supportEmail = process.env.ZLV_SUPPORT_EMAIL || "support@zolva-miner.invalid";

const bundle = async (entry, loader) => {
    const r = await build({
        entryPoints: [join(here, entry)],
        bundle: true,
        format: "esm",
        minify: true,
        target: "es2022",
        write: false,
        define: { __ZLV_POOLS__: JSON.stringify(pools), __ZLV_SUPPORT_EMAIL__: JSON.stringify(supportEmail) },
        loader,
    });
    return r.outputFiles[0].contents;
};
const named = (bytes, ext) => `assets/index-${createHash("sha256").update(bytes).digest("base64url").slice(0, 8)}.${ext}`;

const js = await bundle("src/main.js");
const css = await bundle("src/style.css");
const jsName = named(js, "js");
const cssName = named(css, "css");
const html = readFileSync(join(here, "index.html"), "utf8")
    .replace('<link rel="stylesheet" href="./src/style.css">', `<link rel="stylesheet" href="/${cssName}">`)
    .replace('<script type="module" src="./src/main.js"></script>', `<script type="module" src="/${jsName}"></script>`);
if (!html.includes(jsName) || !html.includes(cssName)) throw new Error("index.html lost its script or style sheet tag");

rmSync(out, { recursive: true, force: true });
mkdirSync(join(out, "assets"), { recursive: true });
writeFileSync(join(out, "index.html"), html);
writeFileSync(join(out, jsName), js);
writeFileSync(join(out, cssName), css);
console.log(`ui: ${out}: index.html, ${jsName}, ${cssName}`);
