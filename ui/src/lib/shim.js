// The one module that talks to the desktop shell.
//
// Commands go through the WebKit script message handler "ipc" with a reply: the page posts
// {cmd, args} and the shell answers {ok: true, value} or {ok: false, error}, either as an
// object or as JSON text. Events come in through window.__quillmar.emit(name, payload); the
// list of listeners stays in the page. Nothing here writes arguments or answers anywhere.

/** The failure of every command in a page that runs outside the desktop shell. */
export const NO_SHELL = 'the desktop shell is not available';

const listeners = new Map();

function handler() {
  const w = typeof window === 'undefined' ? undefined : window;
  return w?.webkit?.messageHandlers?.ipc;
}

function cleanArgs(args) {
  const out = {};
  if (args && typeof args === 'object') {
    for (const [k, v] of Object.entries(args)) out[k] = v === undefined ? null : v;
  }
  return out;
}

function parseReply(reply) {
  let r = reply;
  if (typeof r === 'string') {
    try {
      r = JSON.parse(r);
    } catch {
      return { ok: false, error: 'the shell sent an answer that is not JSON' };
    }
  }
  if (r && typeof r === 'object' && r.ok === true) return { ok: true, value: r.value === undefined ? null : r.value };
  if (r && typeof r === 'object' && 'error' in r) return { ok: false, error: r.error };
  return { ok: false, error: 'the shell sent an answer without a result' };
}

/**
 * Invokes a shell command. Resolves with the answer's value; rejects with the shell's error
 * (an error object of the command, or a text when the command machinery itself refused it).
 */
export async function invoke(name, args) {
  const h = handler();
  if (!h || typeof h.postMessage !== 'function') throw NO_SHELL;
  let reply;
  try {
    reply = await h.postMessage({ cmd: name, args: cleanArgs(args) });
  } catch (e) {
    throw typeof e === 'string' ? e : String(e?.message ?? 'the shell did not answer');
  }
  const r = parseReply(reply);
  if (r.ok) return r.value;
  throw r.error;
}

/** Starts listening to a named event; resolves to the function that stops it. */
export async function listen(name, fn) {
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  const entry = (payload) => fn(payload);
  set.add(entry);
  let done = false;
  return () => {
    if (done) return;
    done = true;
    set.delete(entry);
    if (set.size === 0) listeners.delete(name);
  };
}

/** Hands an event to its listeners; a listener that throws never stops the others. */
export function emit(name, payload) {
  const set = listeners.get(name);
  if (!set) return;
  for (const fn of [...set]) {
    try {
      fn(payload);
    } catch {
      // A malformed payload is dropped; the page keeps working.
    }
  }
}

/** How many listeners are registered (all names together). */
export function listenerCount() {
  let n = 0;
  for (const set of listeners.values()) n += set.size;
  return n;
}

if (typeof window !== 'undefined') {
  Object.defineProperty(window, '__quillmar', {
    value: Object.freeze({ emit, listenerCount }),
    configurable: false,
    writable: false,
  });
}
