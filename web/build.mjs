// Builds the player page into dist/: player/index.html and the assets it loads.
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

const common = { bundle: true, format: "esm", target: "es2020", minify: true, define, logLevel: "warning", legalComments: "none" };

fs.rmSync(out, { recursive: true, force: true });
fs.cpSync(path.join(root, "public"), out, { recursive: true });

await Promise.all([
  esbuild.build({ ...common, entryPoints: [path.join(src, "shared/index.ts")], outfile: path.join(out, "assets/index2.js"), banner: { js: notices(["preact"]) } }),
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
  esbuild.build({ entryPoints: [path.join(src, "style.css")], outfile: path.join(out, "assets/style.css"), bundle: true, minify: true, logLevel: "warning" }),
]);
console.log("built", path.relative(process.cwd(), out) || "dist");
