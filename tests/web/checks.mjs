// The page tests' own small harness: named checks that pass, fail or say why
// they were skipped, counted for the summary and the exit status.
let failures = 0;
let passes = 0;

export async function check(name, body) {
    try {
        const skip = await body();
        if (skip) {
            console.log(`skipped - ${name}: ${skip}`);
            return;
        }
        passes++;
        console.log(`ok - ${name}`);
    } catch (error) {
        failures++;
        console.log(`FAILED - ${name}: ${error.stack || error}`);
    }
}

export function expect(condition, what) {
    if (!condition) throw new Error(what);
}

// Fails with where two byte strings first differ, and what each holds there.
export function sameBytes(got, want, what) {
    if (got.equals(want)) return;
    let at = 0;
    while (at < got.length && at < want.length && got[at] === want[at]) at++;
    throw new Error(`${what}: ${got.length} bytes where ${want.length} were expected, ` +
                    `first difference at byte ${at}: ${JSON.stringify(got.subarray(at, at + 24).toString("latin1"))} ` +
                    `instead of ${JSON.stringify(want.subarray(at, at + 24).toString("latin1"))}`);
}

// Prints the count of checks and ends the process, failing if any failed.
export function finish() {
    console.log(`${passes} passed, ${failures} failed`);
    process.exit(failures > 0 ? 1 : 0);
}
