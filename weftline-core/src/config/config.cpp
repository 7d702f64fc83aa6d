/*
 * Turns config.toml into a ConfigFile and then, with the key store variable, into a StartupConfig.
 * load opens and reads the file and passes the bytes to parse_bytes, which tests size, encoding
 * and TOML syntax before it runs check_key on the top-level keys; resolve comes last and fills in
 * defaults. The first failure ends the work. Its message carries the path and, for a bad key, the
 * escaped key name but not the value.
 */
#include "weftline_core/config/config.hpp"

#include <arpa/inet.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "weftline_core/detail/fs_util.hpp"
#include "detail/text_util.hpp"

namespace weftline_core::config {

namespace {

constexpr std::size_t kKeyShownChars = 48;

// The key as a quoted string literal, cut to its first 48 characters.
std::string display_key(std::string_view key) {
  std::string out = "\"";
  std::size_t chars = 0;
  std::size_t i = 0;
  // The limit counts characters, not bytes, so a cut never splits a multi-byte one. Where the loop
  // stops, i shows whether anything was left out.
  for (; i < key.size() && chars < kKeyShownChars; ++chars) {
    std::size_t n = detail::utf8_sequence_length(key, i);
    if (n == 0) n = 1;  // the parser only hands out valid UTF-8
    const auto c = static_cast<unsigned char>(key[i]);
    if (n == 1) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(key[i + 1]) < 0xA0) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(key[i + 1]));  // C1 controls
    } else {
      out.append(key.substr(i, n));
    }
    i += n;
  }
  out += '"';
  if (i < key.size()) out += "...";
  return out;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool looks_secret(std::string_view key) {
  const std::string lower = lower_ascii(key);
  for (std::string_view word : {"token", "secret", "password", "capability", "rendezvous"}) {
    // A match anywhere in the name counts, in upper or lower case: `Relay_Token` is caught through
    // `token`.
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

bool is_runtime_setting(std::string_view key) {
  for (std::string_view name : {"clipboard_sync", "max_clipboard_size", "show_source_device",
                                "deliver_latest_on_reconnect", "incoming_dir", "min_free_space_margin"}) {
    if (key == name) return true;
  }
  return false;
}

// Line and column of a byte offset, counted as the file's reader shows them: lines by line
// feeds, columns in characters. An offset inside a character or past the end counts as 1:1.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  if (offset > text.size()) return {1, 1};
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset;) {
    std::size_t n = detail::utf8_sequence_length(text, i);
    if (n == 0 || i + n > offset) return {1, 1};
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
    i += n;
  }
  return {line, column};
}

// The byte offset of a (line, column) position as the TOML reader reports it, or nothing
// when the position lies outside the text.
std::optional<std::size_t> offset_of(std::string_view text, std::size_t line, std::size_t column) {
  if (line == 0 || column == 0) return std::nullopt;
  std::size_t i = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const std::size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) return std::nullopt;
    i = nl + 1;
  }
  for (std::size_t c = 1; c < column; ++c) {
    if (i >= text.size()) return std::nullopt;
    const std::size_t n = detail::utf8_sequence_length(text, i);
    // A byte that starts no valid character counts as one column, so the walk still moves forward.
    i += n == 0 ? 1 : n;
  }
  return i;
}

// Checks one top-level key and records its value; answers the failure message, if any.
std::optional<std::string> check_key(ConfigFile& out, std::string_view key, const toml::node& value) {
  const auto fail = [&](std::string_view message) {
    return std::optional<std::string>(fmt::format("key {}: {}", display_key(key), message));
  };
  // Tested before the known names, so that a key such as `relay_token` gets this message and not
  // the one for unknown keys.
  if (looks_secret(key)) return fail("config.toml must not contain secrets");
  if (key == "listen") {
    const auto* text = value.as_string();
    if (text == nullptr) return fail("must be a string");
    auto address = SocketAddress::parse(text->get());
    if (!address) return fail("must be a socket address, ip:port");
    out.listen = *address;
  } else if (key == "key_store") {
    const auto* text = value.as_string();
    if (text == nullptr) return fail("must be a string");
    if (text->get() == "os") {
      out.key_store = KeyStoreKind::Os;
    } else if (text->get() == "file") {
      out.key_store = KeyStoreKind::File;
    } else {
      return fail("must be \"os\" or \"file\"");
    }
  } else if (key == "discovery" || key == "clipboard") {
    const auto* flag = value.as_boolean();
    if (flag == nullptr) return fail("must be true or false");
    (key == "discovery" ? out.discovery : out.clipboard) = flag->get();
  } else if (is_runtime_setting(key)) {
    return fail("a run-time setting: change it with `quillmar config set`");
  } else {
    return fail("is not a known key");
  }
  return std::nullopt;
}

}  // namespace

ConfigError::ConfigError(const std::filesystem::path& path, std::string message)
    : path_(detail::lossy_path(path)), message_(std::move(message)) {}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  SocketAddress out;
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.family = Family::V6;
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Five digits at most keep the sum at or below 99999, so it cannot overflow before the test
  // against 65535. Port 0 and leading zeros pass.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned long p = 0;
  for (char c : port) p = p * 10 + static_cast<unsigned long>(c - '0');
  if (p > 65535) return std::nullopt;
  out.port = static_cast<std::uint16_t>(p);
  const std::string host_text(host);
  if (host_text.find('\0') != std::string::npos) return std::nullopt;
  const int af = out.family == Family::V6 ? AF_INET6 : AF_INET;
  if (::inet_pton(af, host_text.c_str(), out.address.data()) != 1) return std::nullopt;
  return out;
}

std::string SocketAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  const int af = family == Family::V6 ? AF_INET6 : AF_INET;
  ::inet_ntop(af, address.data(), buf, sizeof buf);
  return family == Family::V6 ? fmt::format("[{}]:{}", buf, port) : fmt::format("{}:{}", buf, port);
}

std::expected<ConfigFile, ConfigError> load(const std::filesystem::path& path) {
  const auto unreadable = [&](int e) {
    return std::unexpected(ConfigError(path, fmt::format("cannot be read ({})", detail::io_kind_name(e))));
  };
  // Non-blocking, so that a FIFO planted under the name cannot hang the start.
  auto fd = detail::open_fd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    // A missing file gives the default ConfigFile; other failures to open are reported.
    if (fd.error() == ENOENT) return ConfigFile{};
    return unreadable(fd.error());
  }
  // The type is tested on the open descriptor, so it belongs to the very file that is read, even
  // if the path is replaced meanwhile. Opening a directory read-only succeeds on Linux, hence the
  // test for it.
  auto st = detail::stat_fd(fd->get());
  if (!st) return unreadable(st.error());
  if (S_ISDIR(st->st_mode)) return unreadable(EISDIR);
  if (!S_ISREG(st->st_mode)) {
    return std::unexpected(ConfigError(path, "cannot be read (NotARegularFile)"));
  }
  // Room for one byte past the limit: a longer file fills it, and parse_bytes then refuses it by
  // size without the whole file being read.
  std::vector<std::uint8_t> bytes(kMaxConfigBytes + 1);
  auto got = detail::read_full(fd->get(), bytes);
  if (!got) return unreadable(got.error());
  bytes.resize(*got);
  fd->reset();
  return parse_bytes(path, bytes);
}

std::expected<ConfigFile, ConfigError> parse_bytes(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> bytes) {
  const auto fail = [&](std::string message) { return std::unexpected(ConfigError(path, std::move(message))); };
  if (bytes.size() > kMaxConfigBytes) return fail("is larger than 64 KiB");
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // A byte order mark is valid UTF-8, so the next test would not catch it.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("starts with a byte order mark");
  if (!detail::is_valid_utf8(text)) return fail("is not valid UTF-8");

  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // A position that offset_of cannot place is turned into an offset past the end, which
    // line_column answers with 1:1.
    const auto& begin = e.source().begin;
    // The reader's own description is not shown; only where the error starts.
    const auto [line, column] = line_column(text, offset_of(text, begin.line, begin.column).value_or(text.size() + 1));
    return fail(fmt::format("is not valid TOML at line {}, column {}", line, column));
  }

  // The views point into document, which must stay alive and unchanged while keys is in use.
  // Sorting by name makes the first failure the same wherever the keys stand in the file.
  std::vector<std::pair<std::string_view, const toml::node*>> keys;
  for (const auto& [key, value] : document) keys.emplace_back(key.str(), &value);
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  ConfigFile out;
  for (const auto& [key, value] : keys) {
    if (auto failure = check_key(out, key, *value)) return fail(std::move(*failure));
  }
  return out;
}

std::expected<StartupConfig, error::StateError> resolve(const ConfigFile& file,
                                                        std::optional<std::string_view> key_store_variable) {
  StartupConfig out;
  // On Linux the file may name the store too (there is no keychain that a headless start
  // could fall back on); the variable, when set, wins.
  if (file.key_store) {
    out.key_store = *file.key_store;
    out.key_store_explicit = true;
  }
  // An empty variable counts as unset and leaves the file's choice in place. With `os` in the file
  // and `file` in the variable, the result is File.
  if (key_store_variable && !key_store_variable->empty()) {
    if (*key_store_variable == "file") {
      out.key_store = KeyStoreKind::File;
    } else if (*key_store_variable == "os") {
      out.key_store = KeyStoreKind::Os;
    } else {
      return std::unexpected(error::StateError::io_other("key store must be `os` or `file`"));
    }
    // Explicit means that the file or the variable named the store, even if the name equals the
    // default.
    out.key_store_explicit = true;
  }
  out.listen = file.listen;
  // Both are on unless the file turns them off.
  out.discovery = file.discovery.value_or(true);
  out.clipboard = file.clipboard.value_or(true);
  return out;
}

}  // namespace weftline_core::config
