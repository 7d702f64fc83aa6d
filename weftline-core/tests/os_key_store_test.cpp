#include "weftline_core/keystore_os.hpp"

#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "fake_credential_store.hpp"
#include "key_testing.hpp"
#include "temp_dir.hpp"
#include "virtual_clock.hpp"
#include "weftline_core/keystore/file_key_store.hpp"
#include "weftline_log/log.hpp"

namespace keystore = weftline_core::keystore;
namespace keystore_os = weftline_core::keystore_os;
namespace ts = weftline_core::test_support;
using keystore::KeyEntry;
using keystore_os::CredentialError;
using keystore_os::OsKeyStore;
using ts::FakeCredentialStore;
using ts::key_of;
using ts::kind_of;
using StateErrorKind = weftline_core::error::StateError::Kind;
using namespace std::chrono_literals;

namespace {

const std::string kHex1 = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";  // key_of(1)

class OsKeyStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeCredentialStore> creds = std::make_shared<FakeCredentialStore>();
  OsKeyStore store{creds};
};

}  // namespace

TEST_F(OsKeyStoreTest, ReadAcceptsOnlyLowerCaseHexOfOneItem) {
  auto none = store.read(KeyEntry::Identity);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  creds->add("identity", kHex1);
  auto one = store.read(KeyEntry::Identity);
  ASSERT_TRUE(one && *one);
  EXPECT_TRUE(**one == key_of(1));

  std::string upper = kHex1;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  for (const std::string& text : {upper, kHex1.substr(1), kHex1 + "0", kHex1.substr(0, 63) + "g", std::string()}) {
    auto creds2 = std::make_shared<FakeCredentialStore>();
    creds2->add("state-key", text);
    auto r = OsKeyStore(creds2).read(KeyEntry::StateKey);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(kind_of(r.error()), StateErrorKind::EntryMalformed) << text;
  }

  creds->add("identity", kHex1);  // a second matching item
  auto ambiguous = store.read(KeyEntry::Identity);
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(kind_of(ambiguous.error()), StateErrorKind::EntryMalformed);

  const std::pair<CredentialError, StateErrorKind> failures[] = {
      {{CredentialError::Kind::BadEncoding, "Password data is not valid UTF-8", {}}, StateErrorKind::EntryMalformed},
      {{CredentialError::Kind::BadDataFormat, "Secret data is malformed: x", {}}, StateErrorKind::EntryMalformed},
      {CredentialError::platform("boom"), StateErrorKind::KeyStoreUnreachable},
      {CredentialError::no_access("locked"), StateErrorKind::KeyStoreUnreachable},
  };
  for (const auto& [failure, kind] : failures) {
    creds->fail_get = failure;
    auto r = store.read(KeyEntry::StateKey);
    ASSERT_FALSE(r);
    EXPECT_EQ(kind_of(r.error()), kind) << failure.text;
  }
  creds->fail_get = CredentialError::no_access("locked");
  EXPECT_EQ(store.read(KeyEntry::StateKey).error().message(),
            "OS key store unreachable: Couldn't access platform storage: locked");
}

TEST_F(OsKeyStoreTest, WritesStoreLowerCaseHexAndUndoAHalfCreate) {
  ASSERT_TRUE(store.create_both(key_of(1), key_of(0xF0)));
  EXPECT_EQ(creds->texts("identity"), std::vector<std::string>{kHex1});
  EXPECT_EQ(creds->texts("state-key").at(0).substr(0, 8), "f0f1f2f3");

  // create_entry finds the item present and leaves it alone.
  auto again = store.create_entry(KeyEntry::StateKey, key_of(9));
  ASSERT_FALSE(again);
  EXPECT_EQ(kind_of(again.error()), StateErrorKind::KeyStoreInconsistent);
  EXPECT_EQ(creds->texts("state-key").at(0).substr(0, 8), "f0f1f2f3");

  // replace_state_key creates the item when it is missing.
  ASSERT_TRUE(store.delete_all());
  ASSERT_TRUE(store.replace_state_key(key_of(1)));
  EXPECT_EQ(creds->texts("state-key"), std::vector<std::string>{kHex1});
  ASSERT_TRUE(store.delete_all());

  // When the second write fails, the first is taken back and the second's error returned.
  creds->fail_set_account_state_key = CredentialError::platform("disk full");
  auto half = store.create_both(key_of(1), key_of(2));
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().message(), "OS key store unreachable: Platform failure: disk full");
  EXPECT_TRUE(creds->texts("identity").empty());
  EXPECT_TRUE(creds->texts("state-key").empty());
}

TEST_F(OsKeyStoreTest, DeleteAllToleratesAbsentAndRepeatedItems) {
  ASSERT_TRUE(store.delete_all());

  creds->add("identity", kHex1);
  creds->add("identity", kHex1);
  creds->add("state-key", kHex1);
  creds->add("identity", kHex1, "another.service");
  ASSERT_TRUE(store.delete_all());
  EXPECT_TRUE(creds->texts("identity").empty());
  EXPECT_TRUE(creds->texts("state-key").empty());

  // The identity cannot be deleted: its error, and the state key stays.
  creds->add("identity", kHex1);
  creds->add("state-key", kHex1);
  creds->fail_delete = CredentialError::no_access("denied");
  auto r = store.delete_all();
  ASSERT_FALSE(r);
  EXPECT_EQ(kind_of(r.error()), StateErrorKind::KeyStoreUnreachable);
  EXPECT_EQ(creds->texts("state-key").size(), 1u);
}

namespace {

// A credential store whose making blocks until released (a keychain that does not answer).
struct HangingMaker {
  std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::shared_ptr<FakeCredentialStore> store = std::make_shared<FakeCredentialStore>();
  keystore_os::CredentialStoreMaker maker() const {
    return [released = released, store = store]() -> std::shared_ptr<keystore_os::CredentialStore> {
      released.wait();
      return store;
    };
  }
  ~HangingMaker() { release->set_value(); }
};

std::string error_text(const std::expected<std::shared_ptr<keystore::KeyStore>, weftline_core::error::StateError>& r) {
  return r ? std::string("(selected)") : r.error().message();
}

}  // namespace

TEST(KeyStoreSelect, FileWantedReturnsAtOnceWithoutProbing) {
  ts::TempDir dir;
  HangingMaker hanging;
  weftline_log::CaptureSink sink;
  auto clock = std::make_shared<ts::VirtualClock>();
  auto r = keystore_os::select_with(true, dir.path(), {hanging.maker(), 5s, clock});
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)->is_os_store());
  auto* file = dynamic_cast<keystore::FileKeyStore*>(r->get());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->path(), dir.path() / "keys.cbor");
  auto logged = sink.find("key store selected");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("store"), "file");
  EXPECT_EQ(logged[0].target, "weftline_core::keystore_os");
}

TEST(KeyStoreSelect, OsStoreIsProbedAndFailuresCarryTheHint) {
  ts::TempDir dir;
  auto clock = std::make_shared<ts::VirtualClock>();
  {
    weftline_log::CaptureSink sink;
    auto creds = std::make_shared<FakeCredentialStore>();
    auto r = keystore_os::select_with(false, dir.path(), {[creds] { return creds; }, 5s, clock});
    ASSERT_TRUE(r);
    EXPECT_TRUE((*r)->is_os_store());
    ASSERT_EQ(sink.find("key store selected").size(), 1u);
    EXPECT_EQ(sink.find("key store selected")[0].field("store"), "os");
  }
  {
    // A keychain that never answers, on a device without a state.
    HangingMaker hanging;
    auto pending = std::async(std::launch::async, [&] {
      return error_text(keystore_os::select_with(false, dir.path(), {hanging.maker(), 5s, clock}));
    });
    clock->await_waiter();
    clock->advance(5s);
    EXPECT_EQ(pending.get(),
              "OS key store unreachable: no answer within 5 seconds; for headless use set QUILLMAR_KEY_STORE=file");
  }
  ts::write_bytes(dir.path() / "state.db", {1});
  {
    auto creds = std::make_shared<FakeCredentialStore>();
    creds->fail_get = CredentialError::platform("boom");
    EXPECT_EQ(error_text(keystore_os::select_with(false, dir.path(), {[creds] { return creds; }, 5s, clock})),
              "OS key store unreachable: Platform failure: boom; start inside the user's session");
    creds->fail_get.reset();
    creds->add("identity", "not hex");
    auto malformed = keystore_os::select_with(false, dir.path(), {[creds] { return creds; }, 5s, clock});
    ASSERT_FALSE(malformed);
    EXPECT_EQ(kind_of(malformed.error()), StateErrorKind::EntryMalformed);
  }
  // Any other error of the probe keeps its whole message inside the hint.
  EXPECT_EQ(keystore_os::unreachable_with_hint(weftline_core::error::StateError::key_store_timeout(), true)
                .message(),
            "OS key store unreachable: the key store did not answer within the time limit; for headless use set "
            "QUILLMAR_KEY_STORE=file");
}

TEST(KeyStoreSelect, NoSessionBusMeansUnreachableWithTheHeadlessHint) {
  // The real Secret Service backend, in a session without a bus: the selection fails with the
  // platform's text and points at the key file.
  ts::TempDir dir;
  auto message = ts::run_in_child([&] {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillmar-test-bus", 1);
    ::unsetenv("DISPLAY");
    auto r = keystore_os::select(false, dir.path());
    return r ? std::string("(selected)") : r.error().message();
  });
  EXPECT_EQ(message.rfind("OS key store unreachable: Platform failure: ", 0), 0u) << message;
  EXPECT_TRUE(message.ends_with("; for headless use set QUILLMAR_KEY_STORE=file")) << message;
}
