// The credential store on Linux: the Secret Service of the user's session, through libsecret.
// Items carry exactly the attributes "service" and "account"; the password is UTF-8 text.
// The D-Bus path functions (deleting one of several matching items) are behind this switch.
#define SECRET_WITH_UNSTABLE 1
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <utility>

#include "detail/text_util.hpp"
#include "weftline_core/keystore/os.hpp"

namespace weftline_core::keystore::os {

namespace {

using weftline_protocol::secret::SecretString;

const SecretSchema* schema() {
  static const SecretSchema kSchema = [] {
    SecretSchema s{};
    s.name = "app.quillmar.KeyStore";
    // Searches match items by their two attributes alone, whatever else an item carries.
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &kSchema;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using ItemPtr = std::unique_ptr<SecretItem, ObjectUnref>;

struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// The items of one search, released together.
struct ItemList {
  GList* list = nullptr;
  ItemList() = default;
  ItemList(ItemList&& o) noexcept : list(std::exchange(o.list, nullptr)) {}
  ItemList& operator=(ItemList&&) = delete;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
  std::size_t size() const { return g_list_length(list); }
};

CredentialError from_gerror(const GError* e) {
  const std::string message = e != nullptr && e->message != nullptr ? e->message : "unknown error";
  if (e != nullptr) {
    if (e->domain == SECRET_ERROR) {
      if (e->code == SECRET_ERROR_IS_LOCKED) return CredentialError::no_access(message);
      if (e->code == SECRET_ERROR_NO_SUCH_OBJECT) return CredentialError::no_entry();
    }
    if ((e->domain == G_DBUS_ERROR && (e->code == G_DBUS_ERROR_ACCESS_DENIED || e->code == G_DBUS_ERROR_AUTH_FAILED)) ||
        (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_PERMISSION_DENIED)) {
      return CredentialError::no_access(message);
    }
  }
  return CredentialError::platform(message);
}

TablePtr attributes_of(const CredentialStore::Entry& entry) {
  TablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
  // The table does not own its strings; `entry` outlives every use.
  g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(entry.service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(entry.account.c_str()));
  return table;
}

class SecretServiceStore final : public CredentialStore {
 public:
  std::expected<void, CredentialError> set_password(const Entry& entry, const SecretString& text) override {
    auto service = connect();
    if (!service) return std::unexpected(std::move(service.error()));
    ValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
    const std::string label = "quillmar " + entry.account;
    GError* raw = nullptr;
    // Stored without a schema: libsecret would add the schema's name as a third attribute
    // ("xdg:schema"), and an item carries only service and account.
    const gboolean ok = secret_service_store_sync(service->get(), nullptr, attributes_of(entry).get(),
                                                  SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (!ok) return std::unexpected(from_gerror(error.get()));
    return {};
  }

  std::expected<SecretString, CredentialError> get_password(const Entry& entry) override {
    auto items = search(entry, SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS));
    if (!items) return std::unexpected(std::move(items.error()));
    if (items->size() == 0) return std::unexpected(CredentialError::no_entry());
    if (items->size() > 1) return std::unexpected(CredentialError::ambiguous(paths_of(*items)));
    auto* item = static_cast<SecretItem*>(items->list->data);
    ValuePtr value(secret_item_get_secret(item));
    if (!value) {
      // The search could not unlock the item (the user dismissed the prompt, or the collection
      // stays locked).
      return std::unexpected(CredentialError::no_access("the item is locked"));
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    const std::string_view view(bytes, length);
    if (!weftline_core::detail::is_valid_utf8(view)) {
      return std::unexpected(CredentialError{CredentialError::Kind::BadEncoding, "Password data is not valid UTF-8", {}});
    }
    return SecretString(view);  // libsecret wipes its own copy when the value is released
  }

  std::expected<void, CredentialError> delete_credential(const Entry& entry) override {
    auto items = search(entry, SECRET_SEARCH_ALL);
    if (!items) return std::unexpected(std::move(items.error()));
    if (items->size() == 0) return std::unexpected(CredentialError::no_entry());
    if (items->size() > 1) return std::unexpected(CredentialError::ambiguous(paths_of(*items)));
    return delete_item(static_cast<SecretItem*>(items->list->data));
  }

  std::expected<void, CredentialError> delete_match(const std::string& match) override {
    auto service = connect();
    if (!service) return std::unexpected(std::move(service.error()));
    GError* raw = nullptr;
    ItemPtr item(secret_item_new_for_dbus_path_sync(service->get(), match.c_str(), SECRET_ITEM_NONE, nullptr, &raw));
    ErrorPtr error(raw);
    if (!item) return std::unexpected(from_gerror(error.get()));
    return delete_item(item.get());
  }

 private:
  static std::expected<ServicePtr, CredentialError> connect() {
    GError* raw = nullptr;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    if (!service) return std::unexpected(from_gerror(error.get()));
    return service;
  }

  static std::expected<ItemList, CredentialError> search(const Entry& entry, SecretSearchFlags flags) {
    auto service = connect();
    if (!service) return std::unexpected(std::move(service.error()));
    GError* raw = nullptr;
    ItemList items;
    items.list = secret_service_search_sync(service->get(), schema(), attributes_of(entry).get(), flags, nullptr, &raw);
    ErrorPtr error(raw);
    if (error) return std::unexpected(from_gerror(error.get()));
    return items;
  }

  static std::vector<std::string> paths_of(const ItemList& items) {
    std::vector<std::string> out;
    for (GList* l = items.list; l != nullptr; l = l->next) {
      out.emplace_back(g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data)));
    }
    return out;
  }

  static std::expected<void, CredentialError> delete_item(SecretItem* item) {
    GError* raw = nullptr;
    const gboolean ok = secret_item_delete_sync(item, nullptr, &raw);
    ErrorPtr error(raw);
    if (!ok) return std::unexpected(from_gerror(error.get()));
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialStore> secret_service_store() {
  static const auto store = std::make_shared<SecretServiceStore>();
  return store;
}

}  // namespace weftline_core::keystore::os
