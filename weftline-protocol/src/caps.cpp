#include "weftline_protocol/caps.hpp"

#include <algorithm>
#include <variant>

namespace weftline_protocol::caps {

using message::Capability;

error::ErrorCode CapsError::wire_code() const noexcept {
  switch (kind) {
    case Kind::UnknownCriticalCapability:
      return error::ErrorCode::UnsupportedCritical;
    case Kind::MissingCapability:
      return error::ErrorCode::ProtocolViolation;
    case Kind::WrongCapabilityType:
      return error::ErrorCode::LimitExceeded;
  }
  return error::ErrorCode::ProtocolViolation;
}

namespace {

constexpr std::uint16_t kKnownIds = 7;

template <class T>
std::expected<T, CapsError> find(const std::vector<Capability>& list, std::uint16_t id) {
  auto it = std::find_if(list.begin(), list.end(), [id](const Capability& c) { return c.id == id; });
  if (it == list.end()) return std::unexpected(CapsError{CapsError::Kind::MissingCapability, id});
  const T* v = std::get_if<T>(&it->value);
  if (!v) return std::unexpected(CapsError{CapsError::Kind::WrongCapabilityType, id});
  return *v;
}

}  // namespace

std::expected<CapabilitySet, CapsError> CapabilitySet::from_message(const std::vector<Capability>& list) {
  for (const Capability& c : list) {
    if ((c.id == 0 || c.id > kKnownIds) && c.critical) {
      return std::unexpected(CapsError{CapsError::Kind::UnknownCriticalCapability, c.id});
    }
  }
  CapabilitySet set;
  auto number = [&](std::uint16_t id, std::uint64_t& out) -> std::expected<void, CapsError> {
    auto v = find<std::uint64_t>(list, id);
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  };
  auto flag = [&](std::uint16_t id, bool& out) -> std::expected<void, CapsError> {
    auto v = find<bool>(list, id);
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  };
  for (auto step : {number(1, set.max_frame_payload), flag(2, set.clipboard), number(3, set.max_clipboard_size),
                    flag(4, set.transfers), flag(5, set.resume), number(6, set.max_concurrent_transfers),
                    number(7, set.transfer_window)}) {
    if (!step) return std::unexpected(step.error());
  }
  return set;
}

}  // namespace weftline_protocol::caps
