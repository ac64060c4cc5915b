// The page's side of the worker (see worker/main.js): the worker is this very
// script, from a blob: URL, which the page's policy allows for workers and
// nothing else. Once the worker cannot be made, or has stopped, every job
// fails at once, saying why.
let worker = null;
let broken = null;
// Each job's handler hears its progress, then its end once: done, failed, or
// stopped (at once, when the job is cancelled).
const waiting = new Map();  // job id -> its handler of the worker's messages
// The files of each job, for the blocks that the worker asks the page to read;
// kept until the worker itself has ended the job.
const filesOf = new Map();  // job id -> its files
let lastJob = 0;

function endJob(id, message) {
    const handle = waiting.get(id);
    waiting.delete(id);
    handle?.(message);
}

// A block that the worker could not read itself (see worker/reading.js), read
// here and moved to the worker; null where the page cannot read it either.
function readFor({ id, request, file, at, end }) {
    const answer = (buffer) => worker?.postMessage({ type: "block", request, buffer }, buffer ? [buffer] : []);
    const from = filesOf.get(id)?.[file];
    if (!from) {
        answer(null);
        return;
    }
    from.slice(at, end).arrayBuffer().then(answer, () => answer(null));
}

// Starts the worker from the script's own text; says why it cannot, or null.
export function startConverter(script) {
    try {
        const url = URL.createObjectURL(new Blob([script], { type: "text/javascript" }));
        try {
            worker = new Worker(url);
        } finally {
            URL.revokeObjectURL(url);  // the worker has taken its script
        }
    } catch (error) {
        broken = "this browser cannot run the converter";
        return error.message || String(error);
    }
    worker.onmessage = ({ data }) => {
        if (data.type === "read") {
            readFor(data);
        } else if (data.type === "progress") {
            waiting.get(data.id)?.(data);
        } else {
            filesOf.delete(data.id);
            endJob(data.id, data);
        }
    };
    worker.onerror = (event) => {
        event.preventDefault();
        worker.terminate();
        worker = null;
        broken = `the converter stopped (${event.message || "no reason given"}); ` +
                 "reload the page to start it again";
        filesOf.clear();
        for (const id of [...waiting.keys()]) endJob(id, { type: "failed", reason: broken, converter: true });
    };
    return null;
}

// Starts a job (see worker/main.js); `handle` hears of it. Gives the job's id.
export function startJob(job, handle) {
    const id = ++lastJob;
    waiting.set(id, handle);
    // Told once the caller has the job's id, as the worker's answers are.
    if (worker) {
        filesOf.set(id, job.files ? job.files.map(({ file }) => file) : [job.file]);
        worker.postMessage({ ...job, id });
    } else {
        queueMicrotask(() => endJob(id, { type: "failed", reason: broken, converter: true }));
    }
    return id;
}

// Ends a job at once, as stopped; a job that has ended already is left alone.
export function cancelJob(id) {
    if (!waiting.has(id)) return;
    worker?.postMessage({ type: "cancel", id });
    endJob(id, { type: "stopped" });
}
