// An in-memory credential store for tests: items by service and account (several may match,
// as in a real store), with failures injected per operation.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "weftline_core/keystore/os.hpp"

namespace weftline_core::test_support {

class FakeCredentialStore final : public keystore::os::CredentialStore {
 public:
  using Error = keystore::os::CredentialError;
  struct Item {
    std::string id, service, account, text;
  };

  void add(std::string account, std::string text, std::string service = std::string(keystore::os::kServiceId)) {
    std::lock_guard g(m_);
    items_.push_back({"item" + std::to_string(next_++), std::move(service), std::move(account), std::move(text)});
  }
  std::vector<std::string> texts(std::string_view account) {
    std::lock_guard g(m_);
    std::vector<std::string> out;
    for (auto& i : items_) {
      if (i.account == account && i.service == keystore::os::kServiceId) out.push_back(i.text);
    }
    return out;
  }
  std::optional<Error> fail_get, fail_delete, fail_delete_match;
  std::optional<Error> fail_set_account_state_key;  // fails set_password of "state-key" only

  std::expected<void, Error> set_password(const Entry& e, const weftline_protocol::secret::SecretString& text) override {
    std::lock_guard g(m_);
    if (fail_set_account_state_key && e.account == keystore::os::kStateKeyAccount) return std::unexpected(*fail_set_account_state_key);
    for (auto& i : items_) {
      if (i.service == e.service && i.account == e.account) {
        i.text = std::string(text.view());
        return {};
      }
    }
    items_.push_back({"item" + std::to_string(next_++), e.service, e.account, std::string(text.view())});
    return {};
  }
  std::expected<weftline_protocol::secret::SecretString, Error> get_password(const Entry& e) override {
    std::lock_guard g(m_);
    if (fail_get) return std::unexpected(*fail_get);
    auto found = matching(e);
    if (found.empty()) return std::unexpected(Error::no_entry());
    if (found.size() > 1) return std::unexpected(Error::ambiguous(ids(found)));
    return weftline_protocol::secret::SecretString(std::string_view(items_[found[0]].text));
  }
  std::expected<void, Error> delete_credential(const Entry& e) override {
    std::lock_guard g(m_);
    if (fail_delete && e.account == keystore::os::kIdentityAccount) return std::unexpected(*fail_delete);
    auto found = matching(e);
    if (found.empty()) return std::unexpected(Error::no_entry());
    if (found.size() > 1) return std::unexpected(Error::ambiguous(ids(found)));
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(found[0]));
    return {};
  }
  std::expected<void, Error> delete_match(const std::string& id) override {
    std::lock_guard g(m_);
    if (fail_delete_match) return std::unexpected(*fail_delete_match);
    for (std::size_t k = 0; k < items_.size(); ++k) {
      if (items_[k].id == id) {
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(k));
        return {};
      }
    }
    return std::unexpected(Error::no_entry());
  }

 private:
  std::vector<std::size_t> matching(const Entry& e) const {
    std::vector<std::size_t> out;
    for (std::size_t k = 0; k < items_.size(); ++k) {
      if (items_[k].service == e.service && items_[k].account == e.account) out.push_back(k);
    }
    return out;
  }
  std::vector<std::string> ids(const std::vector<std::size_t>& found) const {
    std::vector<std::string> out;
    for (auto k : found) out.push_back(items_[k].id);
    return out;
  }

  std::mutex m_;
  std::vector<Item> items_;
  int next_ = 0;
};

}  // namespace weftline_core::test_support
