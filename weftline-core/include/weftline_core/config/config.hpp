// The start-up configuration: config.toml in the state directory (read once, never written)
// and the key-store environment variable, resolved into what the engine start needs.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "weftline_core/error/state_error.hpp"

namespace weftline_core::config {

// An IP address with a port, as written "1.2.3.4:5" or "[::1]:5".
struct SocketAddress {
  enum class Family : std::uint8_t { V4, V6 };
  Family family = Family::V4;
  std::array<std::uint8_t, 16> address{};  // V4 uses the first 4 bytes
  std::uint16_t port = 0;

  // Strict: an IPv4 dotted quad, or an IPv6 address in square brackets, then ':' and a port.
  static std::optional<SocketAddress> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

enum class KeyStoreKind : std::uint8_t { Os, File };

// What config.toml says; every field may be absent.
struct ConfigFile {
  std::optional<SocketAddress> listen;
  std::optional<KeyStoreKind> key_store;
  std::optional<bool> discovery;
  std::optional<bool> clipboard;
};

// A problem with config.toml: the file's path (as text) and what is wrong. Shown as
// "<path>: <message>".
class ConfigError {
 public:
  ConfigError(const std::filesystem::path& path, std::string message);
  const std::string& path() const noexcept { return path_; }
  const std::string& message() const noexcept { return message_; }
  std::string to_string() const { return path_ + ": " + message_; }

 private:
  std::string path_;
  std::string message_;
};

struct StartupConfig {
  std::optional<SocketAddress> listen;  // absent: the engine's default
  KeyStoreKind key_store = KeyStoreKind::Os;
  bool key_store_explicit = false;  // the user named the store
  bool discovery = true;
  bool clipboard = true;
};

inline constexpr std::size_t kMaxConfigBytes = 65536;
inline constexpr std::string_view kKeyStoreVariable = "QUILLMAR_KEY_STORE";

// Reads config.toml; a missing file is an empty configuration.
std::expected<ConfigFile, ConfigError> load(const std::filesystem::path& path);

// Checks and parses the file's bytes; `path` only names the file in errors.
std::expected<ConfigFile, ConfigError> parse_bytes(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> bytes);

// Merges the file with the value of QUILLMAR_KEY_STORE (absent when unset). The variable wins;
// without it the file's `key_store` holds; without either the OS key store is used.
std::expected<StartupConfig, error::StateError> resolve(const ConfigFile& file,
                                                        std::optional<std::string_view> key_store_variable);

}  // namespace weftline_core::config
