// The formatting core, compiled to WebAssembly, with one input block and room
// for the text of two, taken once and shared by the jobs, which run one at a
// time. Its bytes come with the script (see make_page.mjs).
import { blockSize } from "../shared.js";
import { Told } from "./errors.js";

let core = null;

export function loadCore() {
    core ??= (async () => {
        const wasmBinary = Uint8Array.from(atob(z80dbModuleBytes), (c) => c.charCodeAt(0));
        const module = await createZ80dbModule({ wasmBinary });
        const textRoom = module._z80db_max_text_size(blockSize);
        const input = module._malloc(blockSize);
        const texts = [module._malloc(textRoom), module._malloc(textRoom)];
        if (!input || !texts[0] || !texts[1]) throw new Told("no memory for the buffers");
        return { module, input, texts };
    })();
    return core;
}
