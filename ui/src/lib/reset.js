// What a reset preview offers, and when the terminal box shows.
const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const REFUSALS = ['keyStoreUnreachable', 'foreignDatabase', 'identityNotUsable', 'keyFileNextToOsStore', 'osEntriesWithoutState'];

export function offers(preview) {
  if (!isObj(preview)) return { full: false, keep: false, refusal: null };
  if (preview.refusal !== null && preview.refusal !== undefined) {
    return { full: false, keep: false, refusal: REFUSALS.includes(preview.refusal) ? preview.refusal : 'identityNotUsable' };
  }
  return { full: true, keep: preview.canKeepIdentity === true, refusal: null };
}

export function showsTerminalBox(cause, refusal) {
  return cause === 'keyFileNotSelected' || refusal === 'keyFileNextToOsStore' || refusal === 'osEntriesWithoutState';
}
