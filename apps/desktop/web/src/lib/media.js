// What the page's media elements report, read for the audio player's buttons.

const HAVE_METADATA = 1;
const HAVE_FUTURE_DATA = 3;

// The element has nothing to start from yet, or its playback stands still for want of data.
// A paused element that knows its metadata can always be asked to play.
export function waitsForData(el) {
  if (el.readyState < HAVE_METADATA) return true;
  return !el.paused && !el.ended && el.readyState < HAVE_FUTURE_DATA;
}
