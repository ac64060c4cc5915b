// Puts the page together as one HTML file: the template with the styles, then
// one script of the WebAssembly module's loader, the module itself in base64 as
// z80dbModuleBytes, the zip library with its licence, and the page's script
// (which also runs as the page's worker); and a Content-Security-Policy that
// allows exactly these two inline elements, by their hashes, a worker made from
// a blob: URL, and no connection of any kind.
//
//   node make_page.mjs page.html page.css page.js module.js module.wasm fflate.js fflate-LICENSE VERSION out.html
import { createHash } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";

const [templateFile, styleFile, pageScriptFile, moduleFile, wasmFile, zipFile, zipLicenceFile, version,
       outFile] = process.argv.slice(2);
if (!outFile) {
    console.error("usage: node make_page.mjs page.html page.css page.js module.js module.wasm " +
                  "fflate.js fflate-LICENSE VERSION out.html");
    process.exit(2);
}

// Line ends as the HTML parser leaves them, so that the hashes match the text
// that the browser sees.
const read = (file) => readFileSync(file, "utf8").replace(/\r\n?/g, "\n");
const style = read(styleFile);
const moduleBytes = readFileSync(wasmFile).toString("base64");
const zipLicence = read(zipLicenceFile).replace(/\*\//g, "* /");
const script = `${read(moduleFile)}\nvar z80dbModuleBytes = "${moduleBytes}";\n` +
    `/*! fflate, the zip library: https://github.com/101arrowz/fflate\n${zipLicence}*/\n${read(zipFile)}\n` +
    read(pageScriptFile);
// Inline text ends at the first closing tag of its element, whatever the
// script means by it.
if (/<\/script/i.test(script) || /<\/style/i.test(style)) {
    console.error("make_page.mjs: a closing tag inside the inline script or style");
    process.exit(1);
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
