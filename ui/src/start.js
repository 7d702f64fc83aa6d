// Evaluated before every other module of the page (main.js imports it first): the bridges are
// built and the first snapshot is asked for before the views' modules run.
import { makeBridges } from './lib/bridges.js';
import { askFirstSnapshot } from './lib/first_snapshot.js';

export const bridges = makeBridges();
askFirstSnapshot(bridges.bridge);
