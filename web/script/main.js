// The page's script. It runs twice: on the page (page/), where it shows the
// files and their listings, and as the page's worker (worker/), made from this
// same script through a blob: URL, which reads each file a block at a time, has
// the WebAssembly core format the blocks, and hands the listing to the browser
// (a Blob for the download link), to a file chosen with Save… or to a zip. So
// the page never waits for the formatting. Nothing here formats text itself:
// the listing's bytes are the core's.
import { page } from "./page/main.js";
import { worker } from "./worker/main.js";

if (typeof document === "undefined") worker();
else page();
