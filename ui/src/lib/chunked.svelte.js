// A list that grows by at most `chunk` items a frame. The first state with 200 devices used to
// build the transfers page's three device lists in one task of 50-110 ms (the page stopped
// answering input for that long); a chunk a frame keeps each task short. A list that grows by
// little, or shrinks, is shown whole at once. A hidden window has no frames: the rest comes
// when it is shown again. Call during a component's initialisation.
export function chunked(getList, chunk = 25) {
  let limit = $state(chunk);
  $effect(() => {
    const n = getList().length;
    if (n <= limit) {
      // Follow a list that shrank, so that its next large growth comes in chunks again.
      if (limit > n + chunk) limit = n + chunk;
      return;
    }
    const frame = requestAnimationFrame(() => (limit += chunk));
    return () => cancelAnimationFrame(frame);
  });
  return {
    get items() {
      const list = getList();
      return list.length > limit ? list.slice(0, limit) : list;
    },
  };
}
