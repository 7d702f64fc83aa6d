#include "weftline_protocol/pairing_link.hpp"

#include <arpa/inet.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cstring>
#include <unordered_set>

#include "weftline_protocol/base64url.hpp"

namespace weftline_protocol::uri {
namespace {

constexpr std::string_view kScheme = "https://";
constexpr std::string_view kRelayScheme = "wss://";

constexpr std::string_view kKeyV = "v";
constexpr std::string_view kKeyName = "name";
constexpr std::string_view kKeyPlatform = "platform";
constexpr std::string_view kKeyPk = "pk";
constexpr std::string_view kKeyAddrs = "addrs";
constexpr std::string_view kKeyRelay = "relay";
constexpr std::string_view kKeyCap = "cap";

// The platform code that a link carries; other codes are left out when writing.
constexpr std::uint8_t kWrittenPlatform = 7;

std::unexpected<UriError> fail(UriErrorKind kind, std::string_view key = {}) {
  return std::unexpected(UriError{kind, key});
}

bool is_alnum(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_unreserved(char c) noexcept { return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_key_char(char c) noexcept { return is_alnum(c) || c == '_'; }
bool is_value_char(char c) noexcept {
  return is_unreserved(c) || c == '%' || c == ',' || c == ':' || c == '[' || c == ']';
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool percent_at(std::string_view s, std::size_t i) noexcept {
  return s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0;
}

// Every character of a fragment value is one the link may carry, and every "%" starts an escape.
bool value_well_formed(std::string_view value) noexcept {
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (!is_value_char(c)) return false;
    if (c == '%') {
      if (!percent_at(value, i)) return false;
      i += 2;
    }
  }
  return true;
}

// Escapes and unreserved characters only; the bytes must form valid UTF-8.
std::optional<std::string> percent_decode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '%' && percent_at(value, i)) {
      out.push_back(static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2])));
      i += 2;
    } else if (is_unreserved(c)) {
      out.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

void percent_encode(std::string& out, std::string_view text) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  for (char c : text) {
    if (is_unreserved(c)) {
      out.push_back(c);
    } else {
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
}

// Valid UTF-8 whose every character is at least `lowest` and outside U+007F to U+009F.
bool text_chars_ok(std::string_view text, UChar32 lowest) noexcept {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;  // ill-formed UTF-8
    if (c < lowest || (c >= 0x7f && c <= 0x9f)) return false;
  }
  return true;
}

bool name_ok(std::string_view name) noexcept {
  return !name.empty() && name.size() <= kMaxNameBytes && text_chars_ok(name, 0x20);
}

bool relay_ok(std::string_view relay) noexcept {
  return relay.size() >= kMinRelayBytes && relay.size() <= kMaxRelayBytes && relay.starts_with(kRelayScheme) &&
         relay[kRelayScheme.size()] != '/' && text_chars_ok(relay, 0x21);
}

// A decimal number without sign or leading zero ("0" itself excepted), at most `max`.
std::optional<unsigned> parse_canonical_decimal(std::string_view text, unsigned max) noexcept {
  if (text.empty() || text.size() > 5) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

struct Fields {
  std::optional<std::string_view> v, pk, cap, name, addrs, relay, platform;

  std::optional<std::string_view>* slot(std::string_view key) noexcept {
    if (key == kKeyV) return &v;
    if (key == kKeyPk) return &pk;
    if (key == kKeyCap) return &cap;
    if (key == kKeyName) return &name;
    if (key == kKeyAddrs) return &addrs;
    if (key == kKeyRelay) return &relay;
    if (key == kKeyPlatform) return &platform;
    return nullptr;
  }
};

// Splits the fragment into its pairs, checking each in order.
std::expected<Fields, UriError> read_fragment(std::string_view fragment) {
  if (fragment.empty()) return fail(UriErrorKind::MalformedFragment);
  Fields fields;
  std::unordered_set<std::string_view> seen;
  std::size_t pos = 0;
  while (true) {
    std::size_t amp = fragment.find('&', pos);
    std::string_view piece = fragment.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return fail(UriErrorKind::MalformedFragment);
    std::string_view key = piece.substr(0, eq);
    std::string_view value = piece.substr(eq + 1);
    if (key.empty()) return fail(UriErrorKind::MalformedFragment);
    for (char c : key) {
      if (!is_key_char(c)) return fail(UriErrorKind::MalformedFragment);
    }
    if (!value_well_formed(value)) return fail(UriErrorKind::MalformedFragment);
    if (!seen.insert(key).second) return fail(UriErrorKind::RepeatedKey);
    if (auto* slot = fields.slot(key)) *slot = value;
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return fields;
}

std::expected<std::vector<SocketAddress>, UriError> parse_addrs(std::string_view value) {
  std::vector<SocketAddress> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t comma = value.find(',', pos);
    std::string_view piece = value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (out.size() == kMaxAddresses || piece.find('%') != std::string_view::npos) {
      return fail(UriErrorKind::InvalidValue, kKeyAddrs);
    }
    auto addr = SocketAddress::parse(piece);
    if (!addr || addr->port() == 0) return fail(UriErrorKind::InvalidValue, kKeyAddrs);
    out.push_back(*addr);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

}  // namespace

SocketAddress SocketAddress::v4(const std::array<std::uint8_t, 4>& octets, std::uint16_t port) noexcept {
  SocketAddress a;
  std::copy(octets.begin(), octets.end(), a.octets_.begin());
  a.port_ = port;
  return a;
}

SocketAddress SocketAddress::v6(const std::array<std::uint8_t, 16>& octets, std::uint16_t port) noexcept {
  SocketAddress a;
  a.v6_ = true;
  a.octets_ = octets;
  a.port_ = port;
  return a;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  // inet_pton wants a terminated string; no valid address text is longer than this.
  char host[INET6_ADDRSTRLEN + 1];
  std::string_view host_text, port_text;
  bool v6 = !text.empty() && text[0] == '[';
  if (v6) {
    std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host_text = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host_text = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  if (host_text.size() >= sizeof host || host_text.find('%') != std::string_view::npos) return std::nullopt;
  std::memcpy(host, host_text.data(), host_text.size());
  host[host_text.size()] = '\0';
  auto port = parse_canonical_decimal(port_text, 65535);
  if (!port) return std::nullopt;
  SocketAddress a;
  a.v6_ = v6;
  a.port_ = static_cast<std::uint16_t>(*port);
  if (inet_pton(v6 ? AF_INET6 : AF_INET, host, a.octets_.data()) != 1) return std::nullopt;
  return a;
}

std::string SocketAddress::to_string() const {
  char host[INET6_ADDRSTRLEN];
  inet_ntop(v6_ ? AF_INET6 : AF_INET, octets_.data(), host, sizeof host);
  std::string out;
  if (v6_) out.push_back('[');
  out += host;
  if (v6_) out.push_back(']');
  out.push_back(':');
  out += std::to_string(port_);
  return out;
}

std::expected<void, UriError> PairingUri::validate() const {
  if (name && !name_ok(*name)) return fail(UriErrorKind::InvalidValue, kKeyName);
  if (addrs.size() > kMaxAddresses) return fail(UriErrorKind::InvalidValue, kKeyAddrs);
  for (const auto& a : addrs) {
    if (a.port() == 0) return fail(UriErrorKind::InvalidValue, kKeyAddrs);
  }
  if (relay && !relay_ok(*relay)) return fail(UriErrorKind::InvalidValue, kKeyRelay);
  if (addrs.empty() && !relay) return fail(UriErrorKind::NoRoute);
  return {};
}

std::expected<secret::SecretString, UriError> PairingUri::to_uri() const {
  if (auto ok = validate(); !ok) return std::unexpected(ok.error());
  // Everything but the capability first; the capability is encoded straight into the one
  // buffer of the final text, sized up front so no reallocation leaves a copy behind.
  std::string head(kPairingLinkBase);
  head += "#v=";
  head += kPairingLinkVersion;
  if (name) {
    head += "&name=";
    percent_encode(head, *name);
  }
  if (platform == kWrittenPlatform) head += "&platform=7";
  head += "&pk=";
  base64url::append(head, pk);
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    head += i == 0 ? "&addrs=" : ",";
    head += addrs[i].to_string();
  }
  if (relay) {
    head += "&relay=";
    percent_encode(head, *relay);
  }
  constexpr std::string_view kCapKey = "&cap=";
  std::string link;
  link.reserve(head.size() + kCapKey.size() + base64url::encoded_len(kCapabilityLen));
  link += head;
  link += kCapKey;
  base64url::append(link, cap.bytes());
  return secret::SecretString(std::move(link));
}

std::expected<PairingUri, UriError> PairingUri::parse(std::string_view link) {
  if (link.size() < kScheme.size() || !link.starts_with(kScheme)) return fail(UriErrorKind::NotALink);
  std::string_view rest = link.substr(kScheme.size());
  std::size_t hash = rest.find('#');
  if (hash == std::string_view::npos || hash == 0 || rest[0] == '/') return fail(UriErrorKind::NotALink);

  auto fields = read_fragment(rest.substr(hash + 1));
  if (!fields) return std::unexpected(fields.error());

  if (!fields->v) return fail(UriErrorKind::MissingKey, kKeyV);
  if (*fields->v != kPairingLinkVersion) return fail(UriErrorKind::UnsupportedVersion);

  PairingUri out;
  if (fields->name) {
    out.name = percent_decode(*fields->name);
    if (!out.name || !name_ok(*out.name)) return fail(UriErrorKind::InvalidValue, kKeyName);
  }
  if (!fields->pk) return fail(UriErrorKind::MissingKey, kKeyPk);
  if (!base64url::decode_exact(*fields->pk, out.pk)) return fail(UriErrorKind::InvalidValue, kKeyPk);
  if (!fields->cap) return fail(UriErrorKind::MissingKey, kKeyCap);
  // Decoded straight into the holder: on any later refusal `out` goes, and the capability
  // with it, wiped.
  if (!base64url::decode_exact(*fields->cap, out.cap.mutable_bytes())) return fail(UriErrorKind::InvalidValue, kKeyCap);
  if (fields->addrs) {
    auto addrs = parse_addrs(*fields->addrs);
    if (!addrs) return std::unexpected(addrs.error());
    out.addrs = std::move(*addrs);
  }
  if (fields->relay) {
    out.relay = percent_decode(*fields->relay);
    if (!out.relay || !relay_ok(*out.relay)) return fail(UriErrorKind::InvalidValue, kKeyRelay);
  }
  if (out.addrs.empty() && !out.relay) return fail(UriErrorKind::NoRoute);
  if (fields->platform) {
    if (auto code = parse_canonical_decimal(*fields->platform, 255)) out.platform = static_cast<std::uint8_t>(*code);
  }
  return out;
}

PairingUri PairingUri::clone() const {
  PairingUri c;
  c.pk = pk;
  c.cap = cap.clone();
  c.name = name;
  c.addrs = addrs;
  c.relay = relay;
  c.platform = platform;
  return c;
}

bool operator==(const PairingUri& a, const PairingUri& b) noexcept {
  return a.pk == b.pk && a.cap == b.cap && a.name == b.name && a.addrs == b.addrs && a.relay == b.relay &&
         a.platform == b.platform;
}

}  // namespace weftline_protocol::uri
