// A listing, or a zip, gathered by the browser into a Blob (on disk when it is
// large).

// Each chunk that pull(give) gives is taken when it is handed over, before the
// next pull; pull says true once it has given the last. A failure of the
// stream's own, or a cancel, ends the stream as if it were whole, and is told
// once the browser has let go of it: an errored stream would come back as the
// browser's words for the Blob, and Firefox would also write them to the
// console. A Blob the browser could not store fails with `storage` set.
export async function gather(pull) {
    let failure = null;
    const source = {
        async pull(controller) {
            try {
                if (await pull((bytes) => controller.enqueue(bytes))) controller.close();
            } catch (error) {
                failure = error;
                try {
                    controller.close();
                } catch {
                    // already cancelled by the browser, which then fails the Blob itself
                }
            }
        },
    };
    let blob;
    try {
        blob = await new Response(new ReadableStream(source, { highWaterMark: 0 })).blob();
    } catch (error) {
        if (failure) throw failure;
        throw Object.assign(new Error(error.message || String(error)), { storage: true });
    }
    if (failure) throw failure;
    return blob;
}

// A listing (see listing.js) as a Blob.
export function toBlob(made) {
    return gather(async (give) => {
        const { bytes, last } = await made.take();
        give(bytes);
        return last;
    });
}
