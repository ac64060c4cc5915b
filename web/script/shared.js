// What the page and its worker both go by.

// Bytes read and formatted at a time. The worker holds a block or two of a
// file and the text of two, whatever the file's size.
export const blockSize = 4 << 20;

// Bytes of each listing kept for its preview: enough for the header and the
// first lines.
export const previewBytes = 8192;
