// What the page's benchmarks share, whichever browser they drive: the medians,
// the program's timed run, and the printing of the times and their ratios.
import { execFileSync } from "node:child_process";
import { dirname, join, resolve } from "node:path";

export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// The program's whole run on `input`, to a file beside it (bench-out.z80), in
// seconds; `output` is that file.
export function program(z80db, input) {
    const output = join(dirname(resolve(input)), "bench-out.z80");
    return {
        output,
        run() {
            const start = process.hrtime.bigint();
            execFileSync(resolve(z80db), [resolve(input), output]);
            return Number(process.hrtime.bigint() - start) / 1e9;
        },
    };
}

// Prints each row's median and its runs, in milliseconds, and gives the
// medians by name; `times` maps a row's name to its runs in seconds.
export function printTimes(times) {
    const width = Math.max(...Object.keys(times).map((name) => name.length)) + 1;
    const m = Object.fromEntries(Object.entries(times).map(([name, values]) => [name, median(values)]));
    for (const [name, values] of Object.entries(times)) {
        console.log(`${name.padEnd(width)} ${(m[name] * 1e3).toFixed(0).padStart(6)} ms ` +
                    `(runs: ${values.map((t) => (t * 1e3).toFixed(0)).join(" ")})`);
    }
    return m;
}

// Prints ratios given as [label, numerator, denominator, note], aligned.
export function printRatios(ratios) {
    const width = Math.max(...ratios.map(([label]) => label.length)) + 1;
    for (const [label, over, under, note] of ratios) {
        console.log(`${label.padEnd(width)}${(over / under).toFixed(2)}x (${note})`);
    }
}
