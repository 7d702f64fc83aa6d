#include "weftline_core/keystore/load.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fake_key_store.hpp"
#include "key_testing.hpp"
#include "temp_dir.hpp"
#include "weftline_core/keystore/file_key_store.hpp"

namespace keystore = weftline_core::keystore;
namespace ts = weftline_core::test_support;
using keystore::KeyEntry;
using keystore::load_for_state;
using ts::key_of;
using ts::kind_of;
using StateErrorKind = weftline_core::error::StateError::Kind;

namespace {

struct EntropyFailure {
  EntropyFailure() {
    weftline_protocol::secret::set_entropy_source_for_testing([](std::span<std::uint8_t>) { return false; });
  }
  ~EntropyFailure() { weftline_protocol::secret::set_entropy_source_for_testing(nullptr); }
};

}  // namespace

TEST(LoadForState, NewDeviceGetsKeysOnceAndKeepsThem) {
  ts::TempDir dir;
  const auto path = dir.path() / "keys.cbor";
  keystore::FileKeyStore store(path);
  auto first = load_for_state(store, false);
  ASSERT_TRUE(first) << first.error().message();
  const auto image = ts::file_bytes(path);
  ASSERT_EQ(image.size(), 73u);
  EXPECT_EQ(std::vector<std::uint8_t>(image.begin(), image.begin() + 6),
            (std::vector<std::uint8_t>{0xA3, 0x01, 0x01, 0x02, 0x58, 0x20}));
  EXPECT_EQ(ts::mode_of(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "keys.cbor.tmp"));

  struct stat before {};
  ::stat(path.c_str(), &before);
  for (bool has_state : {true, false}) {
    auto again = load_for_state(store, has_state);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->identity.public_key(), first->identity.public_key());
    EXPECT_TRUE(again->state_key == first->state_key);
  }
  struct stat after {};
  ::stat(path.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // never rewritten
}

TEST(LoadForState, StateWithoutKeysIsNeverGivenNewOnes) {
  ts::TempDir dir;
  keystore::FileKeyStore store(dir.path() / "keys.cbor");
  auto r = load_for_state(store, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(kind_of(r.error()), StateErrorKind::EntryMissing);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "keys.cbor"));

  ts::FakeKeyStore half;
  half.put(KeyEntry::Identity, key_of(1));
  auto half_result = load_for_state(half, true);
  ASSERT_FALSE(half_result);
  EXPECT_EQ(kind_of(half_result.error()), StateErrorKind::EntryMissing);
  EXPECT_FALSE(half.peek(KeyEntry::StateKey));
}

TEST(LoadForState, OneMissingEntryIsCompletedWithoutTouchingTheOther) {
  for (auto present : {KeyEntry::Identity, KeyEntry::StateKey}) {
    ts::FakeKeyStore store;
    store.put(present, key_of(5));
    auto r = load_for_state(store, false);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*store.peek(present) == key_of(5));
    const auto other = present == KeyEntry::Identity ? KeyEntry::StateKey : KeyEntry::Identity;
    ASSERT_TRUE(store.peek(other));
    EXPECT_TRUE(*store.peek(KeyEntry::StateKey) == r->state_key);
    EXPECT_TRUE(*store.peek(KeyEntry::Identity) == r->identity.private_key());
  }
}

TEST(LoadForState, FailuresPassUnchangedAndNothingIsWrittenWithoutRandomness) {
  ts::TempDir dir;
  {
    EntropyFailure no_entropy;
    keystore::FileKeyStore store(dir.path() / "keys.cbor");
    auto r = load_for_state(store, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(kind_of(r.error()), StateErrorKind::RandomFailure);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "keys.cbor"));
  }
  ts::FakeKeyStore store;
  store.fail(ts::FakeKeyStore::Op::Read, weftline_core::error::StateError::key_store_unreachable("locked"));
  auto r = load_for_state(store, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), weftline_core::error::StateError::key_store_unreachable("locked"));
}
