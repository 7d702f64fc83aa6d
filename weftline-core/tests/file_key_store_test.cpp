#include "weftline_core/keystore/file_key_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "key_testing.hpp"
#include "temp_dir.hpp"

namespace keystore = weftline_core::keystore;
namespace ts = weftline_core::test_support;
using keystore::FileKeyStore;
using keystore::KeyEntry;
using StateErrorKind = weftline_core::error::StateError::Kind;
using ts::file_bytes;
using ts::key_of;
using ts::kind_of;
using ts::write_bytes;

namespace {

std::vector<std::uint8_t> image_of(std::uint8_t identity_fill, std::uint8_t state_fill) {
  std::vector<std::uint8_t> out = {0xA3, 0x01, 0x01, 0x02, 0x58, 0x20};
  for (std::uint8_t i = 0; i < 32; ++i) out.push_back(static_cast<std::uint8_t>(identity_fill + i));
  out.insert(out.end(), {0x03, 0x58, 0x20});
  for (std::uint8_t i = 0; i < 32; ++i) out.push_back(static_cast<std::uint8_t>(state_fill + i));
  return out;
}

class FileKeyStoreTest : public ::testing::Test {
 protected:
  ts::TempDir dir;
  std::filesystem::path key_file = dir.path() / "keys.cbor";
  std::filesystem::path temp_file = dir.path() / "keys.cbor.tmp";
  FileKeyStore store{key_file};
};

}  // namespace

TEST_F(FileKeyStoreTest, CreateWritesTheExactImageWithMode0600) {
  const mode_t old_mask = ::umask(0);  // the mode must not depend on a strict mask
  auto created = store.create_both(key_of(1), key_of(100));
  ::umask(old_mask);
  ASSERT_TRUE(created);
  EXPECT_EQ(file_bytes(key_file), image_of(1, 100));
  EXPECT_EQ(ts::mode_of(key_file), 0600u);
  EXPECT_FALSE(std::filesystem::exists(temp_file));

  auto identity = store.read(KeyEntry::Identity);
  auto state_key = store.read(KeyEntry::StateKey);
  ASSERT_TRUE(identity && *identity && state_key && *state_key);
  EXPECT_TRUE(**identity == key_of(1));
  EXPECT_TRUE(**state_key == key_of(100));

  // An existing key file is never overwritten, and no temporary file remains.
  auto again = store.create_both(key_of(7), key_of(8));
  ASSERT_FALSE(again);
  EXPECT_EQ(kind_of(again.error()), StateErrorKind::KeyStoreInconsistent);
  EXPECT_EQ(file_bytes(key_file), image_of(1, 100));
  EXPECT_FALSE(std::filesystem::exists(temp_file));

  // A dangling link under the name counts as an existing file too.
  std::filesystem::remove(key_file);
  std::filesystem::create_symlink(dir.path() / "elsewhere", key_file);
  ASSERT_FALSE(store.create_both(key_of(7), key_of(8)));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
}

TEST_F(FileKeyStoreTest, AbsentFileReadsAsNoValueAndCreateEntryIsRefused) {
  for (auto entry : {KeyEntry::Identity, KeyEntry::StateKey}) {
    auto r = store.read(entry);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  auto created = store.create_entry(KeyEntry::StateKey, key_of(3));
  ASSERT_FALSE(created);
  EXPECT_EQ(kind_of(created.error()), StateErrorKind::KeyStoreInconsistent);
  EXPECT_FALSE(std::filesystem::exists(key_file));

  auto replaced = store.replace_state_key(key_of(3));
  ASSERT_FALSE(replaced);
  EXPECT_EQ(kind_of(replaced.error()), StateErrorKind::EntryMissing);
  EXPECT_FALSE(std::filesystem::exists(key_file));
}

TEST_F(FileKeyStoreTest, MalformedImagesAreRefused) {
  auto swapped = image_of(1, 2);
  std::rotate(swapped.begin() + 3, swapped.begin() + 38, swapped.end());  // state key pair first
  auto version2 = image_of(1, 2);
  version2[2] = 0x02;
  auto short_len = image_of(1, 2);
  short_len.pop_back();
  auto long_len = image_of(1, 2);
  long_len.push_back(0);
  const std::vector<std::vector<std::uint8_t>> cases = {
      short_len, long_len, version2, swapped, std::vector<std::uint8_t>(73, 0),
      std::vector<std::uint8_t>(128, 0xA3), std::vector<std::uint8_t>(500, 0), {},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    write_bytes(key_file, cases[i]);
    auto r = store.read(KeyEntry::Identity);
    ASSERT_FALSE(r) << "case " << i;
    EXPECT_EQ(kind_of(r.error()), StateErrorKind::EntryMalformed) << "case " << i;
  }
}

TEST_F(FileKeyStoreTest, PermissionsAndFileTypeAreChecked) {
  write_bytes(key_file, image_of(1, 2), 0640);
  auto open = store.read(KeyEntry::Identity);
  ASSERT_FALSE(open);
  EXPECT_EQ(kind_of(open.error()), StateErrorKind::PermissionsTooOpen);
  EXPECT_EQ(open.error().message(),
            "keys.cbor has permissions that are too open (it is accessible by group or others, or by other "
            "accounts on Windows)");

  ::chmod(key_file.c_str(), 0400);
  auto read_only = store.read(KeyEntry::StateKey);
  ASSERT_TRUE(read_only && *read_only);
  EXPECT_TRUE(**read_only == key_of(2));

  // A FIFO would block a plain open until a writer comes; it is refused at once.
  std::filesystem::remove(key_file);
  ASSERT_EQ(::mkfifo(key_file.c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  auto fifo = store.read(KeyEntry::Identity);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(kind_of(fifo.error()), StateErrorKind::Io);

  std::filesystem::remove(key_file);
  std::filesystem::create_directory(key_file);
  ::chmod(key_file.c_str(), 0700);
  auto directory = store.read(KeyEntry::Identity);
  ASSERT_FALSE(directory);
  EXPECT_EQ(kind_of(directory.error()), StateErrorKind::Io);
}

TEST_F(FileKeyStoreTest, ReplaceGoesThroughTheTemporaryFile) {
  ASSERT_TRUE(store.create_both(key_of(1), key_of(2)));
  // A leftover temporary file does not disturb reading and is replaced by the next write.
  write_bytes(temp_file, std::vector<std::uint8_t>(300, 0x5A));
  ASSERT_TRUE(store.read(KeyEntry::Identity));

  // The crash hook stops after the flushed temporary file and before the rename.
  int asked = 0;
  auto crashed = store.replace_state_key_with_hook(key_of(50), [&] {
    ++asked;
    return true;
  });
  ASSERT_FALSE(crashed);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(kind_of(crashed.error()), StateErrorKind::Io);
  EXPECT_EQ(crashed.error().message(), "I/O error: simulated crash");
  EXPECT_EQ(file_bytes(key_file), image_of(1, 2));
  EXPECT_EQ(file_bytes(temp_file), image_of(1, 50));
  EXPECT_EQ(ts::mode_of(temp_file), 0600u);

  ASSERT_TRUE(store.replace_state_key(key_of(60)));
  EXPECT_EQ(file_bytes(key_file), image_of(1, 60));
  EXPECT_FALSE(std::filesystem::exists(temp_file));
}

TEST_F(FileKeyStoreTest, DeleteAllRemovesBothFilesButNoDirectory) {
  ASSERT_TRUE(store.delete_all());  // nothing there

  ASSERT_TRUE(store.create_both(key_of(1), key_of(2)));
  write_bytes(temp_file, image_of(3, 4));
  ASSERT_TRUE(store.delete_all());
  EXPECT_FALSE(std::filesystem::exists(key_file));
  EXPECT_FALSE(std::filesystem::exists(temp_file));

  // A second name of the same file keeps its contents: a file with several links is only
  // unlinked, never overwritten.
  ASSERT_TRUE(store.create_both(key_of(1), key_of(2)));
  std::filesystem::create_hard_link(key_file, dir.path() / "backup");
  std::filesystem::create_directory(temp_file);
  ASSERT_TRUE(store.delete_all());
  EXPECT_FALSE(std::filesystem::exists(key_file));
  EXPECT_TRUE(std::filesystem::is_directory(temp_file));
  EXPECT_EQ(file_bytes(dir.path() / "backup"), image_of(1, 2));
}

TEST_F(FileKeyStoreTest, WriteFailureLeavesNoTemporaryFile) {
  // The directory cannot be written by another user: the write fails with Io and leaves the
  // old state alone.
  ASSERT_TRUE(store.create_both(key_of(1), key_of(2)));
  ::chown(key_file.c_str(), 65534, 65534);
  auto message = ts::run_as_other_user(dir.path(), [&] {
    FileKeyStore other(key_file);
    auto r = other.replace_state_key(key_of(9));
    return r ? std::string("(accepted)") : r.error().message();
  });
  EXPECT_EQ(message.rfind("I/O error: ", 0), 0u) << message;
  EXPECT_EQ(file_bytes(key_file), image_of(1, 2));
  EXPECT_FALSE(std::filesystem::exists(temp_file));
}
