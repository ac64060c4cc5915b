// The worker: takes jobs from the page, one at a time (they share the core's
// buffers), and answers each with its progress, then its end: done, failed or
// stopped.
//
//   { type: "listing", id, file, lineEnd, handle? }  a listing, as a Blob, or
//                                                    written into the file `handle`
//   { type: "zip", id, files: [{ file, name }], lineEnd }
//   { type: "cancel", id }
//   { type: "block", request, buffer? }              a block the page read (see reading.js)
import { loadCore } from "./core.js";
import { Stopped } from "./errors.js";
import { toBlob } from "./gather.js";
import { listing } from "./listing.js";
import { takeBlock } from "./reading.js";
import { toFile } from "./to_file.js";
import { zip } from "./zip.js";

export function worker() {
    const cancelled = new Set();
    let jobs = Promise.resolve();

    async function convert(job, stopped, post) {
        const made = await listing(job.file, job.lineEnd, { job: job.id, file: 0 }, stopped,
                                   (done) => post({ type: "progress", done }));
        try {
            const blob = job.handle ? await toFile(job.handle, made) : await toBlob(made);
            return { blob, size: made.size, preview: made.preview() };
        } finally {
            await made.close();
        }
    }

    async function run(job) {
        const post = (message) => self.postMessage({ id: job.id, ...message });
        const stopped = () => cancelled.has(job.id);
        try {
            if (stopped()) throw new Stopped();
            const result = job.type === "zip" ? { blob: await zip(job, stopped, post) }
                                              : await convert(job, stopped, post);
            post({ type: "done", ...result });
        } catch (error) {
            if (error instanceof Stopped) post({ type: "stopped" });
            else post({ type: "failed", reason: error.message || String(error),
                        storage: !!error.storage, disk: !!error.disk, file: error.file });
        } finally {
            cancelled.delete(job.id);
        }
    }

    // Ready before the first file comes.
    loadCore().catch(() => {});  // said again to each job
    self.onmessage = ({ data }) => {
        if (data.type === "cancel") cancelled.add(data.id);
        else if (data.type === "block") takeBlock(data);
        else jobs = jobs.then(() => run(data));
    };
}
