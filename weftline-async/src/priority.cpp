#include "priority.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace weftline_async::detail {

// On two cores a side, a bulk transfer's network thread (QUIC's packet rounds, whose timing is
// the acknowledgement clock) waited for a core behind the workers sealing records and the pool
// threads reading and writing files. With those five nice levels lower it runs once woken: over
// a veth link 2-8 % more per run (medians of 4-7 interleaved rounds), 10-20 % fewer context
// switches, the same CPU per GiB, and 6 % more with a busy loop on one core of each side. Two
// levels showed no gain. Only ever lowered: raising a priority again needs a privilege.
void run_behind_network() noexcept {
  errno = 0;
  const int process = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));  // the main thread
  if (process == -1 && errno != 0) return;
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, 0);
  if (own == -1 && errno != 0) return;
  const int target = std::min(process + kBehindNetwork, 19);
  if (own < target) (void)::setpriority(PRIO_PROCESS, 0, target);
}

}  // namespace weftline_async::detail
