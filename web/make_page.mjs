// Puts the page together as one HTML file: the template with the styles, then
// one script of the WebAssembly module's loader, the module itself in base64 as
// z80dbModuleBytes, the zip library with its licence, and the page's script
// (which also runs as the page's worker); and a Content-Security-Policy that
// allows exactly these two inline elements, by their hashes, a worker made from
// a blob: URL, and no connection of any kind.
//
// The page's script is written as modules (script/*.js), joined here into one
// script from its entry module: each module becomes a function of its own,
// called once, after the modules it imports, and handing back what it
// exports. Only the forms the modules use are understood, and anything else
// stops the build:
//   import { a, b as c } from "./other.js";  (or "../other.js")
//   export function / async function / class / const NAME
//
//   node make_page.mjs page.html page.css script/main.js module.js module.wasm fflate.js fflate-LICENSE VERSION out.html
import { createHash } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";
import { basename, dirname, join, relative } from "node:path";

const [templateFile, styleFile, entryFile, moduleFile, wasmFile, zipFile, zipLicenceFile, version,
       outFile] = process.argv.slice(2);
if (!outFile) {
    console.error("usage: node make_page.mjs page.html page.css script/main.js module.js module.wasm " +
                  "fflate.js fflate-LICENSE VERSION out.html");
    process.exit(2);
}
function fail(why) {
    console.error(`make_page.mjs: ${why}`);
    process.exit(1);
}

// Line ends as the HTML parser leaves them, so that the hashes match the text
// that the browser sees.
const read = (file) => readFileSync(file, "utf8").replace(/\r\n?/g, "\n");

// The modules from the entry on, each after those it imports.
function joinModules(entry) {
    const root = dirname(entry);
    const done = new Map();  // file -> its variable in the joined script
    const visiting = new Set();
    const parts = [];
    const variableOf = (file) => `module_${relative(root, file).replace(/[^A-Za-z0-9]/g, "_")}`;
    function add(file) {
        if (done.has(file)) return done.get(file);
        if (visiting.has(file)) fail(`${relative(root, file)} imports itself, through others`);
        visiting.add(file);
        const exported = [];
        const text = read(file)
            .replace(/^import \{([^}]*)\} from "(\.\.?\/[^"]+)";$/gm, (whole, names, from) => {
                const variable = add(join(dirname(file), from));
                const taken = names.split(",").map((name) => name.trim()).filter(Boolean)
                    .map((name) => name.replace(/^([\w$]+) as ([\w$]+)$/, "$1: $2"));
                return `const { ${taken.join(", ")} } = ${variable};`;
            })
            .replace(/^export (async function|function|class|const) ([\w$]+)/gm, (whole, kind, name) => {
                exported.push(name);
                return `${kind} ${name}`;
            });
        const left = /^(import|export)\b.*$/m.exec(text);
        if (left) fail(`${relative(root, file)}: "${left[0]}" is not a form this script understands`);
        visiting.delete(file);
        const variable = variableOf(file);
        parts.push(`// --- ${relative(root, file)}\nconst ${variable} = (() => {\n${text}\n` +
                   `return { ${exported.join(", ")} };\n})();\n`);
        done.set(file, variable);
        return variable;
    }
    add(entry);
    return `(() => {\n"use strict";\n${parts.join("\n")}})();\n`;
}

const style = read(styleFile);
const moduleBytes = readFileSync(wasmFile).toString("base64");
const zipLicence = read(zipLicenceFile).replace(/\*\//g, "* /");
const script = `${read(moduleFile)}\nvar z80dbModuleBytes = "${moduleBytes}";\n` +
    `/*! fflate, the zip library: https://github.com/101arrowz/fflate\n${zipLicence}*/\n${read(zipFile)}\n` +
    `// The page's own script, from ${basename(dirname(entryFile))}/\n${joinModules(entryFile)}`;
// Inline text ends at the first closing tag of its element, whatever the
// script means by it.
if (/<\/script/i.test(script) || /<\/style/i.test(style)) {
    fail("a closing tag inside the inline script or style");
}

const hash = (text) => `'sha256-${createHash("sha256").update(text, "utf8").digest("base64")}'`;
// 'wasm-unsafe-eval' lets the script compile its WebAssembly module and allows
// no eval(); worker-src lets the script start itself as a worker from a blob:
// URL, which takes this policy with it; img-src allows the empty data: icon, which keeps the browser from
// asking a server for one.
const policy = [
    "default-src 'none'",
    `script-src ${hash(script)} 'wasm-unsafe-eval'`,
    `style-src ${hash(style)}`,
    "worker-src blob:",
    "img-src data:",
    "connect-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
].join("; ");

const fields = { POLICY: policy, STYLE: style, SCRIPT: script, VERSION: version };
let missing = new Set(Object.keys(fields));
const page = read(templateFile).replace(/\{\{([A-Z]+)\}\}/g, (whole, name) => {
    if (!(name in fields)) throw new Error(`make_page.mjs: unknown field ${whole}`);
    missing.delete(name);
    return fields[name];
});
if (missing.size > 0) throw new Error(`make_page.mjs: the template lacks ${[...missing].join(", ")}`);
writeFileSync(outFile, page);
