// A listing (see listing.js) written straight into a file chosen with Save…,
// block by block: no Blob, no second copy.
import { Stopped, Told } from "./errors.js";

// Failures are told in the page's own words, never the browser's: a file
// that the browser no longer lets the page write, a file removed meanwhile,
// and otherwise a full disk, which browsers report in many ways of their own
// ("QuotaExceededError", "Failed to write data to data pipe"), marked `disk`.
export async function toFile(handle, made) {
    let writable = null;
    try {
        writable = await handle.createWritable();
        for (;;) {
            const { bytes, last } = await made.take();
            await writable.write(bytes);
            if (last) break;
        }
        // The file takes the new bytes only here, so the disk may fill here too.
        await writable.close();
    } catch (error) {
        await writable?.abort().catch(() => {});
        if (error instanceof Stopped || error instanceof Told) throw error;
        if (error.name === "NotAllowedError" || error.name === "SecurityError") {
            throw new Told("the browser does not allow the page to write it");
        }
        if (error.name === "NotFoundError") throw new Told("it was moved or removed while it was being written");
        throw Object.assign(new Error("the disk is full"), { disk: true });
    }
}
