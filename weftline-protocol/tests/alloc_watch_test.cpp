#include "alloc_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

namespace {
const void* g_block = nullptr;
std::size_t g_len = 0;
std::optional<bool> g_result;
std::size_t g_allocated = 0;
std::size_t g_next_size = 0;

void on_free(void* p) noexcept {
  if (p == nullptr || p != g_block) return;
  auto* b = static_cast<const std::uint8_t*>(p);
  g_result = std::all_of(b, b + g_len, [](std::uint8_t c) { return c == 0; });
  g_block = nullptr;
}

void* allocate(std::size_t n) noexcept {
  g_allocated += n;
  void* p = std::malloc(n ? n : 1);
  if (p != nullptr && g_next_size != 0 && n == g_next_size) {
    g_next_size = 0;
    g_block = p;
    g_len = n;
    g_result.reset();
  }
  return p;
}
}  // namespace

namespace alloc_watch {
void watch(const void* p, std::size_t n) {
  g_block = p;
  g_len = n;
  g_result.reset();
}
void watch_next(std::size_t size) {
  g_block = nullptr;
  g_next_size = size;
  g_result.reset();
}
std::optional<bool> released_zeroed() { return g_result; }
std::size_t allocated_bytes() { return g_allocated; }
}  // namespace alloc_watch

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept {
  on_free(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  on_free(p);
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  on_free(p);
  std::free(p);
}

TEST(AllocWatch, SeesABlockReleasedWithContents) {
  auto* text = new std::string(64, 'x');
  alloc_watch::watch(text->data(), 64);
  delete text;
  EXPECT_EQ(alloc_watch::released_zeroed(), std::optional<bool>(false));
}
