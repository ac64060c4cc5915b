// A file's listing, a chunk at a time: the header, the lines of each block,
// then the final line break.
import { blockSize, previewBytes } from "../shared.js";
import { loadCore } from "./core.js";
import { Stopped, Told } from "./errors.js";
import { readBlock } from "./reading.js";

const encoder = new TextEncoder();

// take() gives the next chunk and starts making the one after; a chunk is one
// of the core's two text buffers itself, without a copy, so its bytes are good
// until the following take(). `source` names the job and the file's place in
// it; `stopped()` says whether the job has been cancelled; `progress(done)` is
// told the bytes of the file formatted so far.
export async function listing(file, lineEnd, source, stopped, progress) {
    const { module, input, texts } = await loadCore();
    const formatter = module._z80db_formatter_new(lineEnd === "crlf" ? 1 : 0);
    if (!formatter) throw new Told("no memory left");
    const preview = new Uint8Array(previewBytes);
    let previewLength = 0;
    let size = 0;
    let turn = 0;  // the text buffer that the next chunk goes to
    const chunk = (write) => {
        const at = texts[turn];
        turn ^= 1;
        const bytes = module.HEAPU8.subarray(at, at + write(at));
        const taken = bytes.subarray(0, previewBytes - previewLength);
        preview.set(taken, previewLength);
        previewLength += taken.length;
        size += bytes.length;
        return bytes;
    };
    // A block is read while the one before is formatted and handed over: the
    // browser's reads of a file take longer than the formatting.
    const read = (at) => {
        const reading = readBlock(file, source, at);
        reading.catch(() => {});  // taken up when its turn comes
        return reading;
    };
    let reading = null;
    let position = -1;
    const next = async () => {
        if (stopped()) throw new Stopped();
        if (position < 0) {
            const name = encoder.encode(file.name);
            if (name.length > blockSize) throw new Told("the file's name is too long");
            module.HEAPU8.set(name, input);
            position = 0;
            if (file.size > 0) reading = read(0);
            return { bytes: chunk((at) => module._z80db_header(input, name.length, at)) };
        }
        if (position < file.size) {
            const bytes = await reading;
            if (stopped()) throw new Stopped();
            const after = position + bytes.length;
            reading = after < file.size ? read(after) : null;
            module.HEAPU8.set(bytes, input);
            position += bytes.length;
            progress(position);
            return { bytes: chunk((at) => module._z80db_format(formatter, input, bytes.length, at)) };
        }
        return { bytes: chunk((at) => module._z80db_finish(formatter, at)), last: true };
    };
    let ready = next();
    ready.catch(() => {});  // taken up by take()
    // (A read left unfinished by a cancel or a failure is dropped.)
    return {
        async take() {
            const made = await ready;
            ready = made.last ? null : next();
            ready?.catch(() => {});
            return made;
        },
        // The buffers are the next listing's only once no block is on its way.
        async close() {
            if (ready) await ready.catch(() => {});
            ready = null;
            module._z80db_formatter_delete(formatter);
        },
        get size() { return size; },
        preview: () => preview.slice(0, previewLength),
    };
}
