// Entry names of the steps of a list entry ("pairing.join.steps" → "pairing.join.steps.0", …).
import { entry } from './messages.js';

export const stepNames = (list) => entry(list).map((_, i) => `${list}.${i}`);
