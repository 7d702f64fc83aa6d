#pragma once

namespace weftline_crypto::detail {

// Initialises libsodium once per process (it picks the fastest implementations of its
// primitives); cheap after the first call.
void ensure_sodium() noexcept;

}  // namespace weftline_crypto::detail
