// The scheduling order of the run time's threads.
#pragma once

namespace weftline_async::detail {

// Nice levels the workers and pool threads sit below the process's own priority, which the
// network thread keeps.
inline constexpr int kBehindNetwork = 5;

// Puts the calling thread `kBehindNetwork` nice levels below the process's main thread, or
// leaves it where it is if it is already that low. A thread it then starts inherits the level.
void run_behind_network() noexcept;

}  // namespace weftline_async::detail
