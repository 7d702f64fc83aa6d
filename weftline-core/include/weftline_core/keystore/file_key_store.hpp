// The file key store: both secrets in keys.cbor, a fixed 73-byte CBOR image, mode 0600,
// replaced only whole (temporary file, flush, rename that never replaces, directory flush).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "weftline_core/keystore/key_store.hpp"

namespace weftline_core::keystore {

inline constexpr std::size_t kKeyFileSize = 73;
inline constexpr const char* kKeyFileName = "keys.cbor";
inline constexpr const char* kKeyFileTempName = "keys.cbor.tmp";

// The 73-byte image; wipes itself.
using KeyFileImage = weftline_protocol::secret::Secret<kKeyFileSize>;

// Asked once, after the temporary file is flushed and before the rename; true stops the
// write there, as a crash would.
using CrashHook = std::function<bool()>;

struct KeyFileContents {
  Key32 identity;
  Key32 state_key;
};

KeyFileImage build_key_file_image(const Key32& identity, const Key32& state_key) noexcept;

// The key file's two values, or nothing when the file does not exist.
std::expected<std::optional<KeyFileContents>, error::StateError> read_key_file(const std::filesystem::path& path);

// Without a hook: creates the key file, which must not exist. With a hook: replaces it.
std::expected<void, error::StateError> write_key_file(const std::filesystem::path& path, const KeyFileImage& image,
                                                      const CrashHook* hook);

class FileKeyStore final : public KeyStore {
 public:
  explicit FileKeyStore(std::filesystem::path key_file);

  std::expected<std::optional<Key32>, error::StateError> read(KeyEntry entry) override;
  std::expected<void, error::StateError> create_both(const Key32& identity, const Key32& state_key) override;
  std::expected<void, error::StateError> create_entry(KeyEntry entry, const Key32& value) override;
  std::expected<void, error::StateError> delete_all() override;
  std::expected<void, error::StateError> replace_state_key(const Key32& state_key) override;
  bool is_os_store() const override { return false; }

  std::expected<void, error::StateError> replace_state_key_with_hook(const Key32& state_key, const CrashHook& hook);

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace weftline_core::keystore
