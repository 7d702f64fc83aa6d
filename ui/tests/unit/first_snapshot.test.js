import { expect, test } from 'vitest';
import { askFirstSnapshot, takeFirstSnapshot } from '../../src/lib/first_snapshot.js';

// A bridge whose state listeners are called by `push`, as the shim calls them.
function fakeBridge(answer) {
  const fns = new Set();
  return {
    asked: 0,
    snapshot() {
      this.asked += 1;
      return answer;
    },
    onState(fn) {
      fns.add(fn);
      return Promise.resolve(() => fns.delete(fn));
    },
    push: (s) => [...fns].forEach((fn) => fn(s)),
    listeners: () => fns.size,
  };
}

test('the early request is taken once; events heard before the hand-over come in order, none twice', async () => {
  expect(takeFirstSnapshot()).toBeNull();
  const b = fakeBridge(Promise.resolve({ revision: 1 }));
  askFirstSnapshot(b);
  expect(b.asked).toBe(1);
  b.push({ revision: 2 });
  b.push({ revision: 3 });
  const early = takeFirstSnapshot();
  expect(takeFirstSnapshot()).toBeNull();
  const got = [];
  b.onState((s) => got.push(s.revision)); // the page's own listener
  early.handOver((s) => got.push(s.revision));
  b.push({ revision: 4 });
  expect(got).toEqual([2, 3, 4]);
  expect(await early.answer).toEqual({ revision: 1 });
  await Promise.resolve();
  expect(b.listeners()).toBe(1);
});
