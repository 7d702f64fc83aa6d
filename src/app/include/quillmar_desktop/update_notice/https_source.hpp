// The notice document fetched from the maker's site: one HTTPS GET that sends nothing about the
// device, follows at most 10 redirects (never to plain HTTP), trusts only the roots it is given,
// ignores proxies, and keeps to 5 s for each connection and 10 s for the whole exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quillmar_desktop/update_notice/notice.hpp"

namespace quillmar_desktop::update_notice {

struct HttpsLimits {
  static constexpr std::size_t kHead = 8 * 1024;
  static constexpr std::size_t kBody = 4096;
  static constexpr int kRedirects = 10;
  static constexpr std::chrono::seconds kConnect{5};
  static constexpr std::chrono::seconds kExchange{10};
};

inline constexpr const char* kNoticePath = "/updates/desktop/notice.json";

// A blocking name lookup: the addresses of `host` as text ("192.0.2.1", "::1"), none when it
// fails. The fetch runs it on a thread of its own and stops waiting for it at the connection's
// deadline, since a lookup in progress cannot be interrupted; a source runs one lookup at a
// time, and a fetch that asks for the host being looked up takes that lookup's answer.
using NameLookup = std::function<std::vector<std::string>(const std::string& host)>;

// The system's resolver (getaddrinfo).
std::vector<std::string> system_lookup(const std::string& host);

// `url` is an "https://" address; `extra_roots` (DER) are trusted beside the built-in Mozilla
// roots; `clock` times the deadlines (the system clock when null). Fails with the TLS
// library's text for a refused root.
std::expected<std::shared_ptr<NoticeSource>, std::string> https_source(
    std::string url, std::span<const std::vector<std::uint8_t>> extra_roots,
    std::shared_ptr<weftline_async::Clock> clock = nullptr, NameLookup lookup = system_lookup);

}  // namespace quillmar_desktop::update_notice
