// Builds the pages into dist/: the host console (index.html), the player
// (player/index.html), the small static pages and every asset they load.
import * as esbuild from "esbuild";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.dirname(fileURLToPath(import.meta.url));
const out = path.join(root, "dist");
const src = path.join(root, "src");

const define = {
  __GUEST_APP_URL__: JSON.stringify(process.env.KOVIRA_GUEST_APP_URL || "https://guests.kovira.app/"),
  __MAKER_API_BASE__: JSON.stringify(process.env.KOVIRA_MAKER_API_BASE || "https://api.kovira.app/kvr/"),
  __MAKER_SITE_BASE__: JSON.stringify(process.env.KOVIRA_MAKER_SITE_BASE || "https://www.kovira.app/"),
  __DEFAULT_LOCAL_USER__: JSON.stringify(process.env.KOVIRA_DEFAULT_LOCAL_USER || "admin"),
  __DEFAULT_LOCAL_CODE__: JSON.stringify(process.env.KOVIRA_DEFAULT_LOCAL_CODE || "karaoke"),
};

/** Notices of the npm packages bundled into a chunk. */
function notices(pkgs) {
  const parts = [];
  for (const p of pkgs) {
    const dir = path.join(root, "node_modules", p);
    const file = fs.readdirSync(dir).find((f) => /^licen[cs]e/i.test(f));
    const version = JSON.parse(fs.readFileSync(path.join(dir, "package.json"), "utf8")).version;
    const text = file ? fs.readFileSync(path.join(dir, file), "utf8").trim() : "";
    parts.push(`${p} ${version}\n\n${text}`);
  }
  return "/*!\n" + parts.join("\n\n----\n\n").replace(/\*\//g, "* /") + "\n*/";
}

// The player's imports of the shared and media sources become imports of their chunks.
const chunkImports = {
  name: "chunk-imports",
  setup(b) {
    b.onResolve({ filter: /^preact(\/hooks|\/jsx-runtime)?$/ }, () => ({ path: "./index2.js", external: true }));
    b.onResolve({ filter: /^\.\.?\// }, (args) => {
      const full = path.resolve(args.resolveDir, args.path);
      if (full.startsWith(path.join(src, "shared"))) return { path: "./index2.js", external: true };
      if (full.startsWith(path.join(src, "media"))) return { path: "./jszip.min.js", external: true };
      return undefined;
    });
  },
};

// The console's chunks: index.js (screens), styles.js (components), and the two library
// grids, loaded when the library is first shown.
const consoleDir = path.join(src, "console");
function consoleChunks(self) {
  return {
    name: "console-chunks",
    setup(b) {
      b.onResolve({ filter: /^preact(\/hooks|\/jsx-runtime)?$/ }, () => ({ path: "./index2.js", external: true }));
      b.onResolve({ filter: /^\.\.?\// }, (args) => {
        const full = path.resolve(args.resolveDir, args.path);
        if (full.startsWith(path.join(src, "shared"))) return { path: "./index2.js", external: true };
        if (self !== "styles" && full.startsWith(path.join(consoleDir, "ui"))) return { path: "./styles.js", external: true };
        if (self === "index" && full === path.join(consoleDir, "Songlist")) return { path: "./Songlist.js", external: true };
        if (self === "index" && full === path.join(consoleDir, "SongStoredList")) return { path: "./SongStoredList.js", external: true };
        return undefined;
      });
    },
  };
}

/** Style sheets: one for both entry pages, and the parts it is made of under their own names. */
const sheets = {
  "assets/style.css": "pages.css",
  "assets/index.css": "console/console.css",
  "assets/index2.css": "style.css",
  "assets/index3.css": "console/screens.css",
  "assets/player.css": "style.css",
  "assets/styles.css": "console/grid.css",
};

/** The music font of the pages; the package ships no all-subsets .woff, so the music subset stands for it. */
const fonts = {
  "noto-music-latin-400-normal.woff2": "noto-music-latin-400-normal.woff2",
  "noto-music-latin-ext-400-normal.woff2": "noto-music-latin-ext-400-normal.woff2",
  "noto-music-music-400-normal.woff2": "noto-music-music-400-normal.woff2",
  "noto-music-all-400-normal.woff": "noto-music-music-400-normal.woff",
};

const common = { bundle: true, format: "esm", target: "es2020", minify: true, define, logLevel: "warning", legalComments: "none" };

fs.rmSync(out, { recursive: true, force: true });
fs.cpSync(path.join(root, "public"), out, { recursive: true });
const fontDir = path.join(root, "node_modules/@fontsource/noto-music/files");
for (const [name, from] of Object.entries(fonts)) fs.copyFileSync(path.join(fontDir, from), path.join(out, "assets", name));
const jsx = { jsx: "automatic", jsxImportSource: "preact" };
// The console's WebSocket runs in a worker made from its source text, which the console's
// script carries: the embedded set of page files stays as it is.
const socketWorker = await esbuild.build({ ...common, format: "iife", entryPoints: [path.join(consoleDir, "socketWorker.ts")], write: false });
const consoleDefine = { ...define, __SOCKET_WORKER__: JSON.stringify(socketWorker.outputFiles[0].text) };
const consoleBuild = (self, entry, outName) =>
  esbuild.build({ ...common, ...jsx, define: consoleDefine, entryPoints: [path.join(consoleDir, entry)], outfile: path.join(out, "assets", outName), plugins: [consoleChunks(self)] });

await Promise.all([
  esbuild.build({ ...common, entryPoints: [path.join(src, "shared/index.ts")], jsx: "automatic", jsxImportSource: "preact", outfile: path.join(out, "assets/index2.js"), banner: { js: notices(["preact"]) } }),
  esbuild.build({
    ...common,
    entryPoints: [path.join(src, "media/index.ts")],
    outfile: path.join(out, "assets/jszip.min.js"),
    banner: { js: notices(["fflate", "fzstd", "unbzip2-stream", "qrcode", "cdgraphics"]) },
  }),
  esbuild.build({
    ...common,
    entryPoints: [path.join(src, "player/main.tsx")],
    outfile: path.join(out, "assets/player.js"),
    jsx: "automatic",
    jsxImportSource: "preact",
    plugins: [chunkImports],
  }),
  consoleBuild("index", "main.tsx", "index.js"),
  consoleBuild("styles", "ui/index.ts", "styles.js"),
  consoleBuild("Songlist", "Songlist.tsx", "Songlist.js"),
  consoleBuild("SongStoredList", "SongStoredList.tsx", "SongStoredList.js"),
  ...Object.entries(sheets).map(([to, from]) =>
    // Each sheet names itself, so that no two embedded files share their bytes by chance.
    esbuild.build({ entryPoints: [path.join(src, from)], outfile: path.join(out, to), bundle: true, minify: true, logLevel: "warning", external: ["*.woff", "*.woff2"], banner: { css: `/* ${path.basename(to)} */` } }),
  ),
]);
console.log("built", path.relative(process.cwd(), out) || "dist");
