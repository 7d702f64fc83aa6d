#include "weftline_core/config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace config = weftline_core::config;
using config::KeyStoreKind;

namespace {

const std::filesystem::path kPath = "/state/config.toml";

std::expected<config::ConfigFile, config::ConfigError> parse(std::string_view text) {
  return config::parse_bytes(kPath, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string error_of(std::string_view text) {
  auto r = parse(text);
  return r ? std::string("(accepted)") : r.error().message();
}

}  // namespace

TEST(ConfigParse, AcceptsEveryKnownKey) {
  auto r = parse("listen = \"127.0.0.1:4433\"\nkey_store = \"file\"\ndiscovery = false\nclipboard = true\n");
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(r->listen);
  EXPECT_EQ(r->listen->to_string(), "127.0.0.1:4433");
  EXPECT_EQ(r->key_store, KeyStoreKind::File);
  EXPECT_EQ(r->discovery, false);
  EXPECT_EQ(r->clipboard, true);

  auto v6 = parse("listen = \"[::1]:47017\"");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->listen->to_string(), "[::1]:47017");

  auto empty = parse("");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->listen || empty->key_store || empty->discovery || empty->clipboard);
}

TEST(ConfigParse, KeyFailuresHaveExactMessages) {
  const std::string long_key(60, 'x');
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"listen = \"localhost:4433\"", "key \"listen\": must be a socket address, ip:port"},
      {"listen = \"::1:4433\"", "key \"listen\": must be a socket address, ip:port"},
      {"listen = \"1.2.3.4:65536\"", "key \"listen\": must be a socket address, ip:port"},
      {"listen = 4433", "key \"listen\": must be a string"},
      {"key_store = \"OS\"", "key \"key_store\": must be \"os\" or \"file\""},
      {"key_store = 1", "key \"key_store\": must be a string"},
      {"discovery = \"yes\"", "key \"discovery\": must be true or false"},
      {"clipboard = 1", "key \"clipboard\": must be true or false"},
      {"clipboard_sync = true", "key \"clipboard_sync\": a run-time setting: change it with `quillmar config set`"},
      {"incoming_dir = \"/tmp\"", "key \"incoming_dir\": a run-time setting: change it with `quillmar config set`"},
      {"Clipboard = true", "key \"Clipboard\": is not a known key"},
      {"[listen]\nport = 1", "key \"listen\": must be a string"},
      {"[[things]]\na = 1", "key \"things\": is not a known key"},
      // Secrets are refused before any type or name check.
      {"relay_token = 1", "key \"relay_token\": config.toml must not contain secrets"},
      {"Password = \"x\"", "key \"Password\": config.toml must not contain secrets"},
      {"[my_RendezVous]\nx = 1", "key \"my_RendezVous\": config.toml must not contain secrets"},
      // Keys are examined in byte order, whatever the file's order.
      {"zeta = 1\nalpha = 2", "key \"alpha\": is not a known key"},
      {"zeta = 1\ndiscovery = 2\nlisten = 5", "key \"discovery\": must be true or false"},
      // The display form: escapes, and the first 48 characters then "...".
      {"\"a\\\"b\\\\c\\td\" = 1", "key \"a\\\"b\\\\c\\td\": is not a known key"},
      {"\"a\\u0001\" = 1", "key \"a\\u{1}\": is not a known key"},
      {long_key + " = 1", "key \"" + std::string(48, 'x') + "\"...: is not a known key"},
      {"\"" + std::string(48, 'x') + "\" = 1", "key \"" + std::string(48, 'x') + "\": is not a known key"},
      {"\"" + std::string(47, 'x') + "\xC3\xA9\xC3\xA9\" = 1", "key \"" + std::string(47, 'x') + "\xC3\xA9\"...: is not a known key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.text), c.message) << c.text;
  }
}

TEST(ConfigParse, FileLevelChecksComeFirst) {
  // Exactly 64 KiB of comments is accepted; one byte more is refused.
  std::string big;
  while (big.size() < config::kMaxConfigBytes) big += "# filler line of a comment\n";
  big.resize(config::kMaxConfigBytes - 1);
  big += '\n';
  EXPECT_TRUE(parse(big));
  EXPECT_EQ(error_of(big + "#"), "is larger than 64 KiB");

  EXPECT_EQ(error_of("\xEF\xBB\xBFlisten = \"127.0.0.1:1\""), "starts with a byte order mark");
  EXPECT_EQ(error_of("# \xC3\x28\n"), "is not valid UTF-8");
  EXPECT_EQ(error_of("# \xED\xA0\x80\n"), "is not valid UTF-8");  // a surrogate
  EXPECT_EQ(error_of("# \xC0\xAF\n"), "is not valid UTF-8");      // overlong

  // TOML errors name where they start, counting characters, not bytes.
  EXPECT_EQ(error_of("a = 1\nb = 2\nc = @\n"), "is not valid TOML at line 3, column 5");
  EXPECT_EQ(error_of("@"), "is not valid TOML at line 1, column 1");
  EXPECT_EQ(error_of("# \xC3\xA9\xC3\xA9\n\xC3\xA9 = 1"), "is not valid TOML at line 2, column 1");
  EXPECT_EQ(error_of("a = \"\xC3\xA9\" @"), "is not valid TOML at line 1, column 9");
  // A syntax error wins over a secret-looking key: the document must parse first.
  EXPECT_EQ(error_of("token = 1\nx = = 2"), "is not valid TOML at line 2, column 5");
}

TEST(ConfigError, ShowsPathColonMessage) {
  auto r = parse("x = 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "/state/config.toml: key \"x\": is not a known key");
  config::ConfigError bad_path(std::filesystem::path("/st\xFF/config.toml"), "m");
  EXPECT_EQ(bad_path.to_string(), "/st\xEF\xBF\xBD/config.toml: m");
}

TEST(ConfigLoad, ReadsRegularFilesAndRefusesOthers) {
  weftline_core::test_support::TempDir dir;
  const auto path = dir.path() / "config.toml";

  auto missing = config::load(path);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->listen || missing->key_store || missing->discovery || missing->clipboard);

  std::ofstream(path) << "discovery = false\n";
  auto present = config::load(path);
  ASSERT_TRUE(present);
  EXPECT_EQ(present->discovery, false);

  // Oversized files are recognised without reading them whole.
  std::filesystem::resize_file(path, 10 * 1024 * 1024);
  EXPECT_EQ(config::load(path).error().message(), "is larger than 64 KiB");

  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(config::load(path).error().to_string(), path.string() + ": cannot be read (IsADirectory)");

  // A FIFO would block a plain open until a writer comes; it is refused at once instead.
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(config::load(path).error().message(), "cannot be read (NotARegularFile)");
}

TEST(ConfigLoad, UnreadableFileNamesTheKind) {
  weftline_core::test_support::TempDir dir;
  const auto path = dir.path() / "config.toml";
  std::ofstream(path) << "discovery = false\n";
  std::filesystem::permissions(path, std::filesystem::perms::none);
  // Root reads anything, so the check runs as another user.
  auto message = weftline_core::test_support::run_as_other_user(dir.path(), [&] {
    auto r = config::load(path);
    return r ? std::string("(accepted)") : r.error().message();
  });
  EXPECT_EQ(message, "cannot be read (PermissionDenied)");
}

TEST(ConfigResolve, VariableWinsOverFileAndDefaultsApply) {
  const config::ConfigFile none{};
  auto defaults = config::resolve(none, std::nullopt);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->key_store, KeyStoreKind::Os);
  EXPECT_FALSE(defaults->key_store_explicit);
  EXPECT_TRUE(defaults->discovery);
  EXPECT_TRUE(defaults->clipboard);
  EXPECT_FALSE(defaults->listen);

  struct Case {
    std::optional<KeyStoreKind> file;
    std::optional<std::string_view> variable;
    KeyStoreKind store;
    bool explicit_;
  };
  const Case cases[] = {
      {std::nullopt, "", KeyStoreKind::Os, false},
      {std::nullopt, "file", KeyStoreKind::File, true},
      {std::nullopt, "os", KeyStoreKind::Os, true},
      {KeyStoreKind::File, std::nullopt, KeyStoreKind::File, true},
      {KeyStoreKind::File, "", KeyStoreKind::File, true},
      {KeyStoreKind::File, "os", KeyStoreKind::Os, true},
      {KeyStoreKind::Os, "file", KeyStoreKind::File, true},
  };
  for (const auto& c : cases) {
    config::ConfigFile file;
    file.key_store = c.file;
    auto r = config::resolve(file, c.variable);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->key_store, c.store) << c.variable.value_or("(unset)");
    EXPECT_EQ(r->key_store_explicit, c.explicit_) << c.variable.value_or("(unset)");
  }

  config::ConfigFile full;
  full.listen = config::SocketAddress::parse("10.0.0.1:9");
  full.discovery = false;
  full.clipboard = false;
  auto merged = config::resolve(full, std::nullopt);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->listen, full.listen);
  EXPECT_FALSE(merged->discovery);
  EXPECT_FALSE(merged->clipboard);

  for (std::string_view bad : {"File", "OS", "keychain", " file"}) {
    auto r = config::resolve(none, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "I/O error: key store must be `os` or `file`");
  }
}
