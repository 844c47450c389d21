// Transfer ids: RFC 4122 UUIDs, written in JSON as the canonical 36-character text.
// Immutable value; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace tandrel::model {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID

  // A random version 4 UUID from the system's random source; failure of that source is fatal.
  static Uuid NewV4();
  // Parses the canonical 8-4-4-4-12 hexadecimal text (either letter case).
  static core::Result<Uuid> Parse(std::string_view text);

  // The canonical lower-case text.
  std::string String() const;
  // Appends the canonical text to out.
  void AppendTo(std::string& out) const;
  bool IsNil() const { return bytes_ == std::array<uint8_t, 16>{}; }
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace tandrel::model

template <>
struct std::hash<tandrel::model::Uuid> {
  size_t operator()(const tandrel::model::Uuid& u) const noexcept {
    size_t h = 1469598103934665603ull;
    for (uint8_t b : u.bytes()) h = (h ^ b) * 1099511628211ull;
    return h;
  }
};

namespace tandrel::core::json {
template <>
struct Codec<model::Uuid> {
  // The canonical text is hexadecimal digits and dashes, which need no escape.
  static void Write(Writer& w, const model::Uuid& v) {
    w.Char('"');
    v.AppendTo(w.out());
    w.Char('"');
  }
  static Error Read(const Value& j, model::Uuid& v, std::string_view path) {
    if (j.is_null()) return {};
    if (!j.is_string()) return TypeError(j, "string", path);
    auto u = model::Uuid::Parse(j.get_ref<const std::string&>());
    if (!u) return u.error();
    v = *u;
    return {};
  }
  static bool Empty(const model::Uuid&) { return false; }  // an array, never empty
};
}  // namespace tandrel::core::json
