// The engine's six run-time settings as every layer names them: the value of one setting, the
// kind and range it must have, and the fixed table of descriptors (ids, names, defaults and the
// IPC minor from which a client sees a setting).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace weftline_protocol::settings {

enum class SettingType : std::uint8_t { Bool, Int, Text };

// The value of one setting. Built through the named constructors so that an integer literal
// never turns into a boolean by accident.
class SettingValue {
 public:
  static SettingValue Bool(bool b) { return SettingValue(Repr(std::in_place_index<0>, b)); }
  static SettingValue Int(std::uint64_t n) { return SettingValue(Repr(std::in_place_index<1>, n)); }
  static SettingValue Text(std::string s) { return SettingValue(Repr(std::in_place_index<2>, std::move(s))); }

  SettingType type() const noexcept { return static_cast<SettingType>(repr_.index()); }
  bool is_bool() const noexcept { return repr_.index() == 0; }
  bool is_int() const noexcept { return repr_.index() == 1; }
  bool is_text() const noexcept { return repr_.index() == 2; }
  // Precondition: the matching is_*() holds.
  bool as_bool() const { return std::get<0>(repr_); }
  std::uint64_t as_int() const { return std::get<1>(repr_); }
  const std::string& as_text() const { return std::get<2>(repr_); }

  friend bool operator==(const SettingValue&, const SettingValue&) = default;

 private:
  using Repr = std::variant<bool, std::uint64_t, std::string>;
  explicit SettingValue(Repr r) : repr_(std::move(r)) {}
  Repr repr_;
};

// Where a setting's current value comes from.
enum class SettingSource : std::uint8_t { Default = 0, Stored = 1, Fixed = 2 };

// A setting's kind with its range: an Int lies in [min, max]; a Text has 1 to max bytes.
struct SettingKind {
  SettingType type = SettingType::Bool;
  std::uint64_t min = 0;
  std::uint64_t max = 0;

  static constexpr SettingKind boolean() { return {SettingType::Bool, 0, 0}; }
  static constexpr SettingKind integer(std::uint64_t lo, std::uint64_t hi) { return {SettingType::Int, lo, hi}; }
  static constexpr SettingKind text(std::uint64_t max_bytes) { return {SettingType::Text, 1, max_bytes}; }

  bool matches(const SettingValue& v) const noexcept { return v.type() == type; }
  // A value of another kind is not in range either.
  bool in_range(const SettingValue& v) const noexcept {
    switch (v.type()) {
      case SettingType::Bool:
        return type == SettingType::Bool;
      case SettingType::Int:
        return type == SettingType::Int && v.as_int() >= min && v.as_int() <= max;
      case SettingType::Text:
        return type == SettingType::Text && !v.as_text().empty() && v.as_text().size() <= max;
    }
    return false;
  }
};

// A descriptor's default: a boolean, an integer, or computed at run time by the engine.
struct SettingDefault {
  enum class Type : std::uint8_t { Bool, Int, Computed };
  Type type = Type::Computed;
  std::uint64_t value = 0;  // the boolean as 0 or 1, or the integer

  static constexpr SettingDefault boolean(bool b) { return {Type::Bool, b ? 1u : 0u}; }
  static constexpr SettingDefault integer(std::uint64_t n) { return {Type::Int, n}; }
  static constexpr SettingDefault computed() { return {Type::Computed, 0}; }
  friend constexpr bool operator==(const SettingDefault&, const SettingDefault&) = default;
};

struct SettingDescriptor {
  SettingKind kind;
  SettingDefault default_value;
  std::string_view name;  // also the setting's key in storage and messages
  std::uint16_t id;
  std::uint16_t min_minor;  // a client of a lower IPC minor neither sees nor changes it
};

inline constexpr std::uint64_t kMaxClipboardSizeMin = 4'096;
inline constexpr std::uint64_t kMaxClipboardSizeMax = 1'048'448;  // 1 MiB less 128 bytes of framing
inline constexpr std::uint64_t kMaxClipboardSizeDefault = 262'144;
inline constexpr std::uint64_t kIncomingDirMaxBytes = 4'096;
inline constexpr std::uint64_t kMinFreeSpaceMarginMax = std::uint64_t{1} << 50;
inline constexpr std::uint64_t kMinFreeSpaceMarginDefault = std::uint64_t{1} << 30;

// The setting table in id order: the descriptor of id n is at position n - 1.
inline constexpr std::array<SettingDescriptor, 6> DESCRIPTORS{{
    {SettingKind::boolean(), SettingDefault::boolean(true), "clipboard_sync", 1, 1},
    {SettingKind::integer(kMaxClipboardSizeMin, kMaxClipboardSizeMax),
     SettingDefault::integer(kMaxClipboardSizeDefault), "max_clipboard_size", 2, 1},
    {SettingKind::boolean(), SettingDefault::boolean(true), "show_source_device", 3, 1},
    {SettingKind::boolean(), SettingDefault::boolean(false), "deliver_latest_on_reconnect", 4, 1},
    {SettingKind::text(kIncomingDirMaxBytes), SettingDefault::computed(), "incoming_dir", 5, 1},
    {SettingKind::integer(0, kMinFreeSpaceMarginMax), SettingDefault::integer(kMinFreeSpaceMarginDefault),
     "min_free_space_margin", 6, 1},
}};

static_assert([] {
  for (std::size_t i = 0; i < DESCRIPTORS.size(); ++i)
    if (DESCRIPTORS[i].id != i + 1) return false;
  return true;
}());

// The descriptor of a setting id, or none for an id outside 1 to 6.
constexpr const SettingDescriptor* descriptor(std::uint16_t id) noexcept {
  return id >= 1 && id <= DESCRIPTORS.size() ? &DESCRIPTORS[id - 1u] : nullptr;
}

// One setting as it is reported: its id, its current value and where that value comes from.
struct SettingItem {
  std::uint16_t id;
  SettingValue value;
  SettingSource source;
  friend bool operator==(const SettingItem&, const SettingItem&) = default;
};

// One requested change: a new value, or none to drop the stored value so the default applies.
struct SettingChange {
  std::uint16_t id;
  std::optional<SettingValue> value;
  friend bool operator==(const SettingChange&, const SettingChange&) = default;
};

}  // namespace weftline_protocol::settings
