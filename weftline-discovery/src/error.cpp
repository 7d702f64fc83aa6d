#include "weftline_discovery/error.hpp"

namespace weftline_discovery::error {

std::string DiscoveryError::display() const {
  switch (kind_) {
    case Kind::Randomness:
      return "randomness unavailable";
    case Kind::Backend:
      return "mDNS backend: " + text_;
    case Kind::Stopped:
      return "discovery task has stopped";
  }
  return {};
}

}  // namespace weftline_discovery::error
