// A listing (see listing.js) written straight into a file chosen with Save…,
// block by block: no Blob, no second copy.
import { Stopped, Told } from "./errors.js";

// A failure of the browser's own carries `disk` where it was the disk that had
// no room.
export async function toFile(handle, made) {
    const writable = await handle.createWritable();
    try {
        for (;;) {
            const { bytes, last } = await made.take();
            await writable.write(bytes);
            if (last) break;
        }
        // The file takes the new bytes only here, so the disk may fill here too.
        await writable.close();
    } catch (error) {
        await writable.abort().catch(() => {});
        if (error instanceof Stopped || error instanceof Told) throw error;
        throw Object.assign(new Error(error.message || String(error)), {
            disk: error.name === "QuotaExceededError" });
    }
}
