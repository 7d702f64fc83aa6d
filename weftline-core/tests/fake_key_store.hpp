// An in-memory key store for tests: entries in a map, calls that can be held at a gate,
// failures injected per operation.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "weftline_core/keystore/key_store.hpp"

namespace weftline_core::test_support {

class FakeKeyStore final : public keystore::KeyStore {
 public:
  enum class Op { Read, CreateBoth, CreateEntry, DeleteAll, ReplaceStateKey };
  using Result = std::expected<void, error::StateError>;

  // Calls of `op` wait at the gate until open_gate(); a call that throws ends abnormally.
  void close_gate(Op op) {
    std::lock_guard g(m_);
    gated_[op] = true;
  }
  void open_gate() {
    std::lock_guard g(m_);
    gated_.clear();
    cv_.notify_all();
  }
  void fail(Op op, error::StateError e) {
    std::lock_guard g(m_);
    failures_.insert_or_assign(op, std::move(e));
  }
  void throw_on(Op op) {
    std::lock_guard g(m_);
    throws_[op] = true;
  }
  // Blocks until `n` calls of any kind have entered the store.
  void await_entered(int n) {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return entered_ >= n; });
  }
  // Blocks until `n` calls of any kind have finished.
  void await_finished(int n) {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return finished_ >= n; });
  }
  // The first byte of every state key written, in order.
  std::vector<std::uint8_t> written() {
    std::lock_guard g(m_);
    return written_;
  }
  std::optional<keystore::Key32> peek(keystore::KeyEntry e) {
    std::lock_guard g(m_);
    auto it = entries_.find(e);
    if (it == entries_.end()) return std::nullopt;
    return it->second.clone();
  }
  void put(keystore::KeyEntry e, const keystore::Key32& v) {
    std::lock_guard g(m_);
    entries_.insert_or_assign(e, v.clone());
  }

  std::expected<std::optional<keystore::Key32>, error::StateError> read(keystore::KeyEntry e) override {
    return run<std::optional<keystore::Key32>>(Op::Read, [&]() -> std::optional<keystore::Key32> {
      auto it = entries_.find(e);
      if (it == entries_.end()) return std::nullopt;
      return it->second.clone();
    });
  }
  Result create_both(const keystore::Key32& identity, const keystore::Key32& state_key) override {
    return run<void>(Op::CreateBoth, [&] {
      written_.push_back(state_key.bytes()[0]);
      entries_.insert_or_assign(keystore::KeyEntry::Identity, identity.clone());
      entries_.insert_or_assign(keystore::KeyEntry::StateKey, state_key.clone());
    });
  }
  Result create_entry(keystore::KeyEntry e, const keystore::Key32& v) override {
    return run<void>(Op::CreateEntry, [&] { entries_.insert_or_assign(e, v.clone()); });
  }
  Result delete_all() override {
    return run<void>(Op::DeleteAll, [&] { entries_.clear(); });
  }
  Result replace_state_key(const keystore::Key32& v) override {
    return run<void>(Op::ReplaceStateKey, [&] { entries_.insert_or_assign(keystore::KeyEntry::StateKey, v.clone()); });
  }
  bool is_os_store() const override { return os_; }
  bool os_ = true;

 private:
  template <typename R, typename F>
  std::expected<R, error::StateError> run(Op op, F apply) {
    std::unique_lock l(m_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(l, [&] { return !gated_[op]; });
    struct Done {
      FakeKeyStore& s;
      ~Done() {
        ++s.finished_;
        s.cv_.notify_all();
      }
    } done{*this};
    if (throws_[op]) throw std::runtime_error("store failed abnormally");
    if (auto it = failures_.find(op); it != failures_.end()) return std::unexpected(it->second);
    if constexpr (std::is_void_v<R>) {
      apply();
      return {};
    } else {
      return apply();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::map<keystore::KeyEntry, keystore::Key32> entries_;
  std::map<Op, bool> gated_;
  std::map<Op, bool> throws_;
  std::map<Op, error::StateError> failures_;
  std::vector<std::uint8_t> written_;
  int entered_ = 0;
  int finished_ = 0;
};

}  // namespace weftline_core::test_support
