// The page's first snapshot is asked for as soon as the script starts, before the views'
// modules are evaluated and the page is built, so that the shell's answer travels while that
// work is done. The "engine-state" events heard from then on are kept and handed to the page
// with the answer, so that none falls between the answer and the page's own listener.

let pending = null;

/** Asks `bridge` for the snapshot now and keeps its state events until taken. */
export function askFirstSnapshot(bridge) {
  const p = { heard: [], over: false };
  // The shim adds a listener before its first await: it is in place before the request.
  p.listening = bridge.onState((s) => {
    if (!p.over) p.heard.push(s);
  });
  p.answer = bridge.snapshot();
  pending = p;
}

/**
 * Takes the early request, once: {answer, handOver(fn)}, or null when none was made.
 * `handOver` stops the early listener and gives `fn` the events it heard, in order; call it
 * in the same turn as adding the page's own listener, so that no event is missed or doubled.
 */
export function takeFirstSnapshot() {
  const p = pending;
  pending = null;
  if (!p) return null;
  return {
    answer: p.answer,
    handOver(fn) {
      p.over = true;
      p.listening.then((un) => un());
      for (const s of p.heard.splice(0)) fn(s);
    },
  };
}
