// How a job ends other than with its result.

// The job was cancelled.
export class Stopped extends Error {}

// A failure in the page's own words, as opposed to the browser's.
export class Told extends Error {}
