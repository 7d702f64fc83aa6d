// Shared fixtures of the state-database tests: a temporary state directory, fixed state keys,
// and a snapshot of a directory's files to prove that nothing changed on disk.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "weftline_core/db/state_db.hpp"

namespace weftline_core::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillmar-db-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline db::StateKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return db::StateKey(bytes);
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every entry of the directory with the size and hash of its contents (directories by name).
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_regular_file()) {
      files[e.path().filename().string()] = "<dir>";
      continue;
    }
    const auto bytes = read_file(e.path());
    files[e.path().filename().string()] = std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>{}(bytes));
  }
  return files;
}

inline db::StateDb open_db(const TempDir& dir, std::uint8_t key = 1) {
  auto db = db::StateDb::open(dir.path(), key_of(key));
  if (!db) throw std::runtime_error(db.error().message());
  return std::move(*db);
}

// Runs a statement with no parameters that must succeed.
inline void exec(db::sqlite::Connection& c, std::string_view sql) {
  auto r = c.execute_batch(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().text;
}

inline std::int64_t query_int(db::sqlite::Connection& c, std::string_view sql) {
  auto st = c.prepare(sql);
  if (!st) throw std::runtime_error(st.error().text);
  auto row = st->step();
  if (!row || !*row) throw std::runtime_error("no row");
  return *st->column_int(0);
}

inline std::string query_text(db::sqlite::Connection& c, std::string_view sql) {
  auto st = c.prepare(sql);
  if (!st) throw std::runtime_error(st.error().text);
  auto row = st->step();
  if (!row || !*row) throw std::runtime_error("no row");
  return *st->column_text(0);
}

}  // namespace weftline_core::test
