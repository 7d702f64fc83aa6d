// Test values written in a small CBOR diagnostic notation, so that tables of cases read like
// the maps they stand for:
//   {0: 1, 1: 7, 3: {}}   [1, "abc", h'00ff', true, false, null]
//   "x"*32  (a text of 32 x)      h'ab'*16  (16 bytes of 0xab)
// Values come back normalised (encoded and decoded again), as a decoder would hand them on.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "weftline_protocol/cbor.hpp"
#include "weftline_protocol/ipc/ipc_message.hpp"

namespace ipc_test {

namespace cbor = weftline_protocol::cbor;

class DiagParser {
 public:
  explicit DiagParser(std::string_view s) : s_(s) {}

  cbor::Value parse_all() {
    auto v = value();
    skip();
    if (i_ != s_.size()) fail("trailing input");
    return v;
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    throw std::invalid_argument(std::string(what) + " at " + std::to_string(i_) + " in " + std::string(s_));
  }
  void skip() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  bool eat(char c) {
    skip();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!eat(c)) fail("unexpected character");
  }
  bool word(std::string_view w) {
    skip();
    if (s_.substr(i_, w.size()) == w) {
      i_ += w.size();
      return true;
    }
    return false;
  }
  std::uint64_t number() {
    skip();
    if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) fail("number expected");
    std::uint64_t n = 0;
    while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) n = n * 10 + (s_[i_++] - '0');
    return n;
  }
  std::size_t repeat() { return eat('*') ? static_cast<std::size_t>(number()) : 1; }

  cbor::Value value() {
    skip();
    if (eat('{')) {
      std::vector<cbor::Entry> entries;
      if (!eat('}')) {
        do {
          auto k = number();
          expect(':');
          entries.push_back({k, value()});
        } while (eat(','));
        expect('}');
      }
      return cbor::Value::map(std::move(entries));
    }
    if (eat('[')) {
      std::vector<cbor::Value> items;
      if (!eat(']')) {
        do items.push_back(value());
        while (eat(','));
        expect(']');
      }
      return cbor::Value::array(std::move(items));
    }
    if (eat('"')) {
      std::string t;
      while (i_ < s_.size() && s_[i_] != '"') t += s_[i_++];
      expect('"');
      std::string out;
      for (auto n = repeat(); n > 0; --n) out += t;
      return cbor::Value::text(std::move(out));
    }
    if (word("h'")) {
      std::vector<std::uint8_t> b;
      while (i_ + 1 < s_.size() && s_[i_] != '\'') {
        b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s_.substr(i_, 2)), nullptr, 16)));
        i_ += 2;
      }
      expect('\'');
      std::vector<std::uint8_t> out;
      for (auto n = repeat(); n > 0; --n) out.insert(out.end(), b.begin(), b.end());
      return cbor::Value::bytes(std::move(out));
    }
    if (word("true")) return cbor::Value::boolean(true);
    if (word("false")) return cbor::Value::boolean(false);
    if (word("null")) return cbor::Value::null();
    return cbor::Value::uint(number());
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// The encoding of a value written in diagnostic notation.
inline std::vector<std::uint8_t> bytes_of(std::string_view diag) { return cbor::encode(DiagParser(diag).parse_all()); }

// The value as a decoder would hand it on.
inline cbor::Value val(std::string_view diag) {
  auto b = bytes_of(diag);
  auto v = cbor::decode(b, 64, 1u << 20);
  if (!v) throw std::invalid_argument("not canonical: " + std::string(diag));
  return std::move(*v);
}

// The entries of a map written in diagnostic notation.
inline weftline_protocol::ipc::MapEntries entries(std::string_view diag) { return std::move(*val(diag).as_map()); }

// The keys of a map value, in order.
inline std::vector<std::uint64_t> keys_of(const cbor::Value& v) {
  std::vector<std::uint64_t> out;
  for (const auto& e : *v.as_map()) out.push_back(e.key);
  return out;
}
inline std::vector<std::uint64_t> keys_of(const weftline_protocol::ipc::MapEntries& m) {
  std::vector<std::uint64_t> out;
  for (const auto& e : m) out.push_back(e.key);
  return out;
}

}  // namespace ipc_test
