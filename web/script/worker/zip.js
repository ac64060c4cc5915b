// One zip of the listings of several files, each deflated as it is made; the
// zip itself is gathered into a Blob as it grows.
import { Stopped, Told } from "./errors.js";
import { loadCore } from "./core.js";
import { gather } from "./gather.js";
import { listing } from "./listing.js";

// The zip format without its 64-bit extension counts sizes and offsets in 32
// bits, and 0xffffffff there means that the real number is kept in that
// extension, which fflate does not write.
const zipLimit = 2 ** 32 - 1;

// A zip keeps local times from 1980 to 2107, and fflate takes them up to 2099;
// a time outside is taken as the nearest it can keep.
function zipTime(time) {
    const year = new Date(time).getFullYear();
    if (year > 2099) return new Date(2099, 11, 31, 23, 59, 58).getTime();
    if (!(year >= 1980)) return new Date(1980, 0, 1).getTime();
    return time;
}

// The zip of job.files ({ file, name } each). A failure that comes from one
// of the files carries its place in job.files.
export async function zip(job, stopped, post) {
    await loadCore();  // a core that cannot load is none of the files' fault
    const total = job.files.reduce((sum, { file }) => sum + file.size, 0);
    let before = 0;  // bytes of the files before the current one
    let index = 0;
    let made = null;
    let entry = null;
    let ended = false;
    let zipped = 0;
    const out = [];
    const archive = new fflate.Zip((error, data) => {
        if (error) throw error;
        zipped += data.length;
        out.push(data);
    });
    // The next piece of the current file's entry, the entry begun first where
    // it is not yet.
    async function step() {
        if (!made) {
            const { file, name } = job.files[index];
            made = await listing(file, job.lineEnd, { job: job.id, file: index }, stopped,
                                 (done) => post({ type: "progress", done: before + done }));
            entry = new fflate.ZipDeflate(name, { level: 1 });
            entry.mtime = zipTime(file.lastModified);
            // Made on a Unix system, an ordinary file readable by all: unzip
            // then takes the name's UTF-8 as it is, rather than as an old DOS
            // code page.
            entry.os = 3;
            entry.attrs = (0o100644 << 16) >>> 0;
            archive.add(entry);
        }
        const { bytes, last } = await made.take();
        if (made.size >= zipLimit) {
            throw new Told("its listing takes 4 GiB or more, more than a zip can hold; " +
                           "save or download it by itself");
        }
        entry.push(bytes, !!last);
        if (last) {
            await made.close();
            made = null;
            before += job.files[index++].file.size;
        }
    }
    try {
        return await gather(async (give) => {
            while (out.length === 0) {
                if (!made && index === job.files.length) {
                    archive.end();
                    ended = true;
                    break;
                }
                try {
                    await step();
                } catch (error) {
                    if (!(error instanceof Stopped)) error.file = index;
                    throw error;
                }
            }
            if (zipped >= zipLimit) {
                throw new Told("it would take 4 GiB or more, more than a zip can hold; " +
                               "save or download the listings one by one");
            }
            for (const data of out.splice(0)) give(data);
            return ended;
        });
    } finally {
        if (made) await made.close();
        post({ type: "progress", done: total });
    }
}
