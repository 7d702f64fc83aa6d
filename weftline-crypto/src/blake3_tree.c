// Whole subtrees of the BLAKE3 tree, so that one large input can be hashed on several threads:
// each thread computes the chaining value of an aligned run of chunks, and the results are
// pushed in order onto an ordinary hasher, which then hashes the rest and finalizes as usual.
// Built on the vectorised primitives of the C implementation (the same ones its own update
// uses), for the default hash mode only.
#include <string.h>

#include "blake3_impl.h"

#define TREE_BATCH 64

// `chunks` must be a power of two; the input is exactly `chunks` whole chunks, the first of
// which is chunk number `counter` of the whole input.
void weftline_blake3_subtree_cv(const uint8_t *input, size_t chunks, uint64_t counter, uint8_t out[BLAKE3_OUT_LEN]) {
  // Chaining values of up to TREE_BATCH nodes at a time, reduced level by level in `cvs`.
  uint8_t cvs[2 * TREE_BATCH * BLAKE3_OUT_LEN];
  uint8_t stack[64 * BLAKE3_OUT_LEN];  // one pending value per level
  size_t levels = 0;
  uint64_t done = 0;  // chunks folded into `stack`
  while (done < chunks) {
    size_t n = chunks - done < TREE_BATCH ? (size_t)(chunks - done) : TREE_BATCH;
    const uint8_t *inputs[TREE_BATCH];
    for (size_t i = 0; i < n; ++i) inputs[i] = input + (done + i) * BLAKE3_CHUNK_LEN;
    blake3_hash_many(inputs, n, BLAKE3_CHUNK_LEN / BLAKE3_BLOCK_LEN, IV, counter + done, true, 0, CHUNK_START,
                     CHUNK_END, cvs);
    // Reduce the batch (a power of two when chunks is) to one value.
    size_t width = n;
    uint8_t *from = cvs;
    uint8_t *to = cvs + TREE_BATCH * BLAKE3_OUT_LEN;
    while (width > 1) {
      const uint8_t *parents[TREE_BATCH];
      for (size_t i = 0; i < width / 2; ++i) parents[i] = from + 2 * i * BLAKE3_OUT_LEN;
      blake3_hash_many(parents, width / 2, 1, IV, 0, false, PARENT, 0, 0, to);
      uint8_t *t = from;
      from = to;
      to = t;
      width /= 2;
    }
    // Fold the batch's value into the stack like a binary counter: equal-sized subtrees merge.
    uint8_t node[BLAKE3_OUT_LEN];
    memcpy(node, from, BLAKE3_OUT_LEN);
    done += n;
    for (uint64_t k = done / n; (k & 1) == 0; k >>= 1) {
      uint8_t block[BLAKE3_BLOCK_LEN];
      memcpy(block, &stack[(levels - 1) * BLAKE3_OUT_LEN], BLAKE3_OUT_LEN);
      memcpy(block + BLAKE3_OUT_LEN, node, BLAKE3_OUT_LEN);
      uint32_t cv[8];
      memcpy(cv, IV, sizeof cv);
      blake3_compress_in_place(cv, block, BLAKE3_BLOCK_LEN, 0, PARENT);
      store_cv_words(node, cv);
      levels -= 1;
    }
    memcpy(&stack[levels * BLAKE3_OUT_LEN], node, BLAKE3_OUT_LEN);
    levels += 1;
  }
  memcpy(out, stack, BLAKE3_OUT_LEN);
}

// Appends the chaining value of a subtree of `chunks` chunks (a power of two) to a hasher that
// holds only whole subtrees so far; its chunk count must be a multiple of `chunks`, and more
// input must follow (a pushed value is never the root). Gives 0 when the hasher is not in that
// state and nothing was changed.
int weftline_blake3_push_subtree(blake3_hasher *self, const uint8_t cv[BLAKE3_OUT_LEN], uint64_t chunks) {
  blake3_chunk_state *c = &self->chunk;
  if (c->buf_len != 0 || c->blocks_compressed != 0 || chunks == 0 || c->chunk_counter % chunks != 0) return 0;
  // The lazy merge of the C implementation: the stack keeps one value per set bit of the count.
  const uint64_t total = c->chunk_counter;
  size_t keep = 0;
  for (uint64_t t = total; t != 0; t &= t - 1) ++keep;
  while (self->cv_stack_len > keep) {
    uint8_t *pair = &self->cv_stack[(self->cv_stack_len - 2) * BLAKE3_OUT_LEN];
    uint32_t words[8];
    memcpy(words, self->key, sizeof words);
    blake3_compress_in_place(words, pair, BLAKE3_BLOCK_LEN, 0, c->flags | PARENT);
    store_cv_words(pair, words);
    self->cv_stack_len -= 1;
  }
  memcpy(&self->cv_stack[self->cv_stack_len * BLAKE3_OUT_LEN], cv, BLAKE3_OUT_LEN);
  self->cv_stack_len += 1;
  c->chunk_counter += chunks;
  memcpy(c->cv, self->key, sizeof c->cv);
  return 1;
}
