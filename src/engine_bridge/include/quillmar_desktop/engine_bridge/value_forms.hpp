// How a few enumerations travel between the bridge and the user interface inside records that
// others own: the reset preview and reset answers, the transfer row's pause reason, and the
// policy arguments the page sends.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "weftline_protocol/ipc/peer_records.hpp"

namespace quillmar_desktop::engine_bridge::model {

enum class ResetForm : std::uint8_t { Full, KeepIdentity };
enum class PreviewPeerStatus : std::uint8_t { Trusted, Revoked, NeedsRepair, Other };
enum class ResetRefusal : std::uint8_t {
  KeyStoreUnreachable,
  ForeignDatabase,
  IdentityNotUsable,
  KeyFileNextToOsStore,
  OsEntriesWithoutState,
};
enum class KeyCheck : std::uint8_t { Verifies, DoesNotVerify, Unknown };

std::string_view name(ResetForm v) noexcept;
std::string_view name(PreviewPeerStatus v) noexcept;
std::string_view name(ResetRefusal v) noexcept;
std::string_view name(KeyCheck v) noexcept;
std::string_view name(weftline_protocol::ipc::ReceiverPauseReason v) noexcept;

// A page argument that cannot be read; nothing has been sent when one is returned.
struct ArgError {
  enum class Kind : std::uint8_t { UnexpectedValue, UnknownVariant, InvalidValue, InvalidType };
  Kind kind;
  std::string message;
  friend bool operator==(const ArgError&, const ArgError&) = default;
};

// "ask", "auto", "deny", or a one-key object of one of them with null.
std::expected<weftline_protocol::ipc::AcceptMode, ArgError> read_accept_mode(const nlohmann::json& value);
// "unlimited" (or {"unlimited": null}) for no limit, or {"bytes": n} with n a non-negative integer.
std::expected<weftline_protocol::ipc::ByteLimit, ArgError> read_size_limit(const nlohmann::json& value);

}  // namespace quillmar_desktop::engine_bridge::model
