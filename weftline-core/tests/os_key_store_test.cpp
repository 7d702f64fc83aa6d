#include "weftline_core/keystore/os.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gio/gio.h>
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include "fake_credential_store.hpp"
#include "key_testing.hpp"
#include "private_bus.hpp"
#include "temp_dir.hpp"
#include "virtual_clock.hpp"
#include "weftline_core/keystore/file_key_store.hpp"
#include "weftline_log/log.hpp"

namespace keystore = weftline_core::keystore;
namespace ts = weftline_core::test_support;
using keystore::KeyEntry;
using keystore::os::CredentialError;
using keystore::os::OsKeyStore;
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
  keystore::os::CredentialStoreMaker maker() const {
    return [released = released, store = store]() -> std::shared_ptr<keystore::os::CredentialStore> {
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
  auto r = keystore::os::select_with(true, dir.path(), {hanging.maker(), 5s, clock});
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
    auto r = keystore::os::select_with(false, dir.path(), {[creds] { return creds; }, 5s, clock});
    ASSERT_TRUE(r);
    EXPECT_TRUE((*r)->is_os_store());
    ASSERT_EQ(sink.find("key store selected").size(), 1u);
    EXPECT_EQ(sink.find("key store selected")[0].field("store"), "os");
  }
  {
    // A keychain that never answers, on a device without a state.
    HangingMaker hanging;
    auto pending = std::async(std::launch::async, [&] {
      return error_text(keystore::os::select_with(false, dir.path(), {hanging.maker(), 5s, clock}));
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
    EXPECT_EQ(error_text(keystore::os::select_with(false, dir.path(), {[creds] { return creds; }, 5s, clock})),
              "OS key store unreachable: Platform failure: boom; start inside the user's session");
    creds->fail_get.reset();
    creds->add("identity", "not hex");
    auto malformed = keystore::os::select_with(false, dir.path(), {[creds] { return creds; }, 5s, clock});
    ASSERT_FALSE(malformed);
    EXPECT_EQ(kind_of(malformed.error()), StateErrorKind::EntryMalformed);
  }
  // Any other error of the probe keeps its whole message inside the hint.
  EXPECT_EQ(keystore::os::unreachable_with_hint(weftline_core::error::StateError::key_store_timeout(), true)
                .message(),
            "OS key store unreachable: the key store did not answer within the time limit; for headless use set "
            "QUILLMAR_KEY_STORE=file");
}

TEST(KeyStoreSelect, NoSessionBusMeansUnreachableWithTheHeadlessHint) {
  // The real Secret Service backend, in a session without a bus: the selection fails with the
  // platform's text and points at the key file. The probe gets more than its usual 5 s: what
  // is checked is the platform's answer, and a loaded machine can take longer to give it.
  ts::TempDir dir;
  auto message = ts::run_in_child([&] {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillmar-test-bus", 1);
    ::unsetenv("DISPLAY");
    keystore::os::SelectOptions options;
    options.probe_limit = std::chrono::seconds(60);
    auto r = keystore::os::select_with(false, dir.path(), options);
    return r ? std::string("(selected)") : r.error().message();
  });
  EXPECT_EQ(message.rfind("OS key store unreachable: Platform failure: ", 0), 0u) << message;
  EXPECT_TRUE(message.ends_with("; for headless use set QUILLMAR_KEY_STORE=file")) << message;
}

namespace {

// Ends a daemon this test started, and reaps it.
void end_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

TEST(KeyStoreSelect, SessionBusWithoutSecretServiceFailsFast) {
  // A private session bus that can start no service: the Secret Service does not answer, and
  // the selection says so at once instead of waiting out the probe.
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
  ts::TempDir dir;
  auto message = ts::run_in_child([&]() -> std::string {
    ts::PrivateBus bus(dir.path());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    const auto start = std::chrono::steady_clock::now();
    auto r = keystore::os::select(false, dir.path());
    const auto took = std::chrono::steady_clock::now() - start;
    if (took > 4s) return "(too slow)";
    return r ? std::string("(selected)") : r.error().message();
  });
  EXPECT_EQ(message.rfind("OS key store unreachable: Platform failure: ", 0), 0u) << message;
  EXPECT_TRUE(message.ends_with("; for headless use set QUILLMAR_KEY_STORE=file")) << message;
}

TEST(OsKeyStoreLive, KeysRoundTripThroughARealSecretService) {
  // The libsecret backend against a real Secret Service (gnome-keyring on a private bus, with a
  // login keyring made for the test): keys written, read back, replaced and deleted, and each
  // item is stored with exactly the attributes service and account.
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0 || ::access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) {
    GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon is not installed";
  }
  ts::TempDir dir;
  auto outcome = ts::run_in_child([&]() -> std::string {
    const auto home = dir.path() / "home";
    const auto runtime = dir.path() / "run";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ts::PrivateBus bus(dir.path());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);

    int in[2];
    if (::pipe(in) != 0) return "(pipe)";
    const pid_t keyring = ::fork();
    if (keyring == 0) {
      ::dup2(in[0], 0);
      ::close(in[0]);
      ::close(in[1]);
      const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl("/usr/bin/gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock",
              "--components=secrets", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    // The password of the login keyring it creates; the end of input ends it.
    if (::write(in[1], "test", 4) != 4) return "(write)";
    ::close(in[1]);
    struct StopKeyring {
      pid_t pid;
      ~StopKeyring() { end_child(pid); }
    } stop_keyring{keyring};

    // Wait for the service to take its name on the bus (a real daemon starting, not a time-out
    // under test).
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (connection == nullptr) return "(no bus)";
    bool owned = false;
    for (int i = 0; i < 400 && !owned; ++i) {
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
          g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
          nullptr);
      if (reply != nullptr) {
        gboolean has = FALSE;
        g_variant_get(reply, "(b)", &has);
        g_variant_unref(reply);
        owned = has != FALSE;
      }
      if (!owned) std::this_thread::sleep_for(50ms);
    }
    g_object_unref(connection);
    if (!owned) return "(the Secret Service did not start)";

    std::string log;
    auto store = OsKeyStore::system();
    auto read_text = [&](KeyEntry entry) -> std::string {
      auto r = store->read(entry);
      if (!r) return "error: " + r.error().message();
      if (!*r) return "none";
      return **r == key_of(1) ? "key1" : **r == key_of(2) ? "key2" : **r == key_of(3) ? "key3" : "other";
    };
    // The attributes of every item of this service, as "name=value" lists.
    auto attributes_text = [&]() -> std::string {
      SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
      if (service == nullptr) return "(no service)";
      GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
      g_hash_table_insert(query, const_cast<char*>("service"), const_cast<char*>(keystore::os::kServiceId.data()));
      GList* items = secret_service_search_sync(service, nullptr, query, SECRET_SEARCH_ALL, nullptr, nullptr);
      std::vector<std::string> lines;
      for (GList* l = items; l != nullptr; l = l->next) {
        GHashTable* attributes = secret_item_get_attributes(static_cast<SecretItem*>(l->data));
        std::vector<std::string> names;
        GHashTableIter it;
        gpointer key = nullptr;
        g_hash_table_iter_init(&it, attributes);
        gpointer value = nullptr;
        while (g_hash_table_iter_next(&it, &key, &value)) {
          const std::string name = static_cast<const char*>(key), text = static_cast<const char*>(value);
          // gnome-keyring shows the generic item type of an item stored without a schema as
          // this attribute once it has reloaded its keyring; it is the service's, not ours.
          if (name == "xdg:schema" && text == "org.freedesktop.Secret.Generic") continue;
          names.push_back(name + "=" + text);
        }
        g_hash_table_unref(attributes);
        std::sort(names.begin(), names.end());
        std::string line;
        for (const auto& n : names) line += (line.empty() ? "" : ",") + n;
        lines.push_back(line);
      }
      g_list_free_full(items, g_object_unref);
      g_hash_table_unref(query);
      g_object_unref(service);
      std::sort(lines.begin(), lines.end());
      std::string out;
      for (const auto& l : lines) out += l + ";";
      return out;
    };

    log += "empty " + read_text(KeyEntry::Identity) + "\n";
    if (auto r = store->create_both(key_of(1), key_of(2)); !r) return log + "create: " + r.error().message();
    log += "created " + read_text(KeyEntry::Identity) + " " + read_text(KeyEntry::StateKey) + "\n";
    log += "attributes " + attributes_text() + "\n";
    if (auto r = store->replace_state_key(key_of(3)); !r) return log + "replace: " + r.error().message();
    log += "replaced " + read_text(KeyEntry::Identity) + " " + read_text(KeyEntry::StateKey) + " " +
           attributes_text() + "\n";
    if (auto r = store->delete_all(); !r) return log + "delete: " + r.error().message();
    log += "deleted " + read_text(KeyEntry::Identity) + " " + read_text(KeyEntry::StateKey) + "\n";
    return log;
  });
  EXPECT_EQ(outcome,
            "empty none\n"
            "created key1 key2\n"
            "attributes account=identity,service=app.quillmar.engine;account=state-key,service=app.quillmar.engine;\n"
            "replaced key1 key3 account=identity,service=app.quillmar.engine;account=state-key,service=app.quillmar.engine;\n"
            "deleted none none\n");
}
