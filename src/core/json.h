// Declared JSON forms of records. A record lists its fields once, in JSON order, in a static
// JsonFields() function; the writer, the reader and the case-insensitive key match all come
// from that list. Pure functions; any thread.
//
//   struct Entry {
//     std::string path;
//     int64_t size = 0;
//     TANDREL_JSON_FIELDS(json::Field("path", &Entry::path), json::Field("size", &Entry::size))
//   };
//
// Fields of an embedded record (a base class or a member) are written inline with
// json::Embed<Base>() or json::Embed(&Outer::member). Flags: kOmitEmpty leaves out a zero
// number, an empty text, list or map, an absent optional or null pointer (never a record).
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/error.h"

namespace tandrel::core::json {

using Value = nlohmann::json;

enum Flag : unsigned { kNone = 0, kOmitEmpty = 1 };

#define TANDREL_JSON_FIELDS(...) \
  static constexpr auto JsonFields() { return std::make_tuple(__VA_ARGS__); }

// ---- the writer ----------------------------------------------------------------------------

// Appends compact JSON to a string. Strings are escaped as the wire format wants: <, > and &
// as \u003c \u003e \u0026, U+2028 and U+2029 escaped, invalid UTF-8 written as U+FFFD.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void Raw(std::string_view s) { out_ += s; }
  void Char(char c) { out_ += c; }
  void String(std::string_view s);
  void Bool(bool b) { out_ += b ? "true" : "false"; }
  void Null() { out_ += "null"; }
  template <class N>
  void Number(N n) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, end);
  }
  void Double(double d);
  // Writes the separator and key of an object member; `first` tracks the object's first key.
  void Key(std::string_view key, bool& first) {
    if (!first) out_ += ',';
    first = false;
    String(key);
    out_ += ':';
  }
  std::string& out() { return out_; }

 private:
  std::string& out_;
};

// A reader error names the key of the field where it happened.
Error TypeError(const Value& j, std::string_view want, std::string_view path);

// ---- codecs ------------------------------------------------------------------------------

template <class T, class = void>
struct Codec;  // Write(Writer&, const T&), Read(const Value&, T&, path) -> Error, Empty(const T&)

template <class T>
concept Record = requires {
  T::JsonFields();
};

template <class T>
concept Encodable = requires(Writer& w, const T& v) {
  Codec<T>::Write(w, v);
};

// A member field with a key.
template <class C, class M>
struct FieldDesc {
  std::string_view key;
  M C::*ptr;
  unsigned flags;
};

// The fields of `Base` (a base class of the record) written inline.
template <class Base>
struct EmbedBase {};

// The fields of member `ptr` written inline.
template <class C, class M>
struct EmbedMember {
  M C::*ptr;
};

template <class C, class M>
constexpr FieldDesc<C, M> Field(std::string_view key, M C::*ptr, unsigned flags = kNone) {
  return {key, ptr, flags};
}
template <class Base>
constexpr EmbedBase<Base> Embed() {
  return {};
}
template <class C, class M>
constexpr EmbedMember<C, M> Embed(M C::*ptr) {
  return {ptr};
}

namespace detail {

bool KeyEqualFold(std::string_view a, std::string_view b);
// The member of object `j` for `key`: exact match first, else one without regard to case.
const Value* FindKey(const Value& j, std::string_view key);

template <class T>
void WriteFields(Writer& w, const T& obj, bool& first);
template <class T>
Error ReadFields(const Value& j, T& obj, std::string_view path);

template <class T, class C, class M>
void WriteOne(Writer& w, const T& obj, const FieldDesc<C, M>& f, bool& first) {
  const M& v = obj.*(f.ptr);
  if ((f.flags & kOmitEmpty) && Codec<M>::Empty(v)) return;
  w.Key(f.key, first);
  Codec<M>::Write(w, v);
}
template <class T, class Base>
void WriteOne(Writer& w, const T& obj, const EmbedBase<Base>&, bool& first) {
  WriteFields(w, static_cast<const Base&>(obj), first);
}
template <class T, class C, class M>
void WriteOne(Writer& w, const T& obj, const EmbedMember<C, M>& e, bool& first) {
  WriteFields(w, obj.*(e.ptr), first);
}

template <class T>
void WriteFields(Writer& w, const T& obj, bool& first) {
  std::apply([&](const auto&... f) { (WriteOne(w, obj, f, first), ...); }, T::JsonFields());
}

template <class T, class C, class M>
Error ReadOne(const Value& j, T& obj, const FieldDesc<C, M>& f, std::string_view path) {
  const Value* v = FindKey(j, f.key);
  if (v == nullptr) return {};
  (void)path;
  return Codec<M>::Read(*v, obj.*(f.ptr), f.key);
}
template <class T, class Base>
Error ReadOne(const Value& j, T& obj, const EmbedBase<Base>&, std::string_view path) {
  return ReadFields(j, static_cast<Base&>(obj), path);
}
template <class T, class C, class M>
Error ReadOne(const Value& j, T& obj, const EmbedMember<C, M>& e, std::string_view path) {
  return ReadFields(j, obj.*(e.ptr), path);
}

template <class T>
Error ReadFields(const Value& j, T& obj, std::string_view path) {
  Error err;
  std::apply([&](const auto&... f) { ((err = err ? err : ReadOne(j, obj, f, path)), ...); },
             T::JsonFields());
  return err;
}

}  // namespace detail

// Records: an object of their declared fields; never empty. Reading null leaves them as they are.
template <Record T>
struct Codec<T> {
  static void Write(Writer& w, const T& v) {
    w.Char('{');
    bool first = true;
    detail::WriteFields(w, v, first);
    w.Char('}');
  }
  static Error Read(const Value& j, T& v, std::string_view path) {
    if (j.is_null()) return {};
    if (!j.is_object()) return TypeError(j, "object", path);
    return detail::ReadFields(j, v, path);
  }
  static bool Empty(const T&) { return false; }
};

template <>
struct Codec<std::string> {
  static void Write(Writer& w, const std::string& v) { w.String(v); }
  static Error Read(const Value& j, std::string& v, std::string_view path) {
    if (j.is_null()) return {};
    if (!j.is_string()) return TypeError(j, "string", path);
    v = j.get_ref<const std::string&>();
    return {};
  }
  static bool Empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
  static void Write(Writer& w, bool v) { w.Bool(v); }
  static Error Read(const Value& j, bool& v, std::string_view path) {
    if (j.is_null()) return {};
    if (!j.is_boolean()) return TypeError(j, "bool", path);
    v = j.get<bool>();
    return {};
  }
  static bool Empty(bool v) { return !v; }
};

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Codec<T> {
  static void Write(Writer& w, T v) { w.Number(v); }
  static Error Read(const Value& j, T& v, std::string_view path);
  static bool Empty(T v) { return v == 0; }
};

template <class T>
requires(std::is_integral_v<T> &&
         !std::is_same_v<T, bool>) Error Codec<T>::Read(const Value& j, T& v,
                                                        std::string_view path) {
  if (j.is_null()) return {};
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return TypeError(j, "number in range", path);
    }
    v = static_cast<T>(u);
    return {};
  }
  if (j.is_number_integer()) {
    auto s = j.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      return TypeError(j, "unsigned number", path);
    } else {
      if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          s > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        return TypeError(j, "number in range", path);
      }
      v = static_cast<T>(s);
      return {};
    }
  }
  return TypeError(j, "integer", path);
}

template <>
struct Codec<double> {
  static void Write(Writer& w, double v) { w.Double(v); }
  static Error Read(const Value& j, double& v, std::string_view path) {
    if (j.is_null()) return {};
    if (!j.is_number()) return TypeError(j, "number", path);
    v = j.get<double>();
    return {};
  }
  static bool Empty(double v) { return v == 0; }
};

// Lists: an empty list is written as []; use std::optional<std::vector<T>> where an absent list
// must be written as null.
template <class T>
struct Codec<std::vector<T>> {
  static void Write(Writer& w, const std::vector<T>& v) {
    w.Char('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) w.Char(',');
      Codec<T>::Write(w, v[i]);
    }
    w.Char(']');
  }
  static Error Read(const Value& j, std::vector<T>& v, std::string_view path) {
    v.clear();
    if (j.is_null()) return {};
    if (!j.is_array()) return TypeError(j, "array", path);
    v.resize(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      if (Error e = Codec<T>::Read(j[i], v[i], path)) return e;
    }
    return {};
  }
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
};

// Maps with text keys, written in sorted key order.
template <class M>
concept TextMap = requires {
  typename M::mapped_type;
}
&&std::is_same_v<typename M::key_type, std::string>;

template <TextMap M>
struct Codec<M> {
  using T = typename M::mapped_type;
  static void Write(Writer& w, const M& m) {
    w.Char('{');
    bool first = true;
    auto put = [&](const std::string& k, const T& v) {
      w.Key(k, first);
      Codec<T>::Write(w, v);
    };
    if constexpr (std::is_same_v<M, std::map<std::string, T>>) {
      for (const auto& [k, v] : m) put(k, v);
    } else {
      std::vector<const typename M::value_type*> items;
      items.reserve(m.size());
      for (const auto& kv : m) items.push_back(&kv);
      std::sort(items.begin(), items.end(), [](auto a, auto b) { return a->first < b->first; });
      for (const auto* kv : items) put(kv->first, kv->second);
    }
    w.Char('}');
  }
  static Error Read(const Value& j, M& m, std::string_view path) {
    m.clear();
    if (j.is_null()) return {};
    if (!j.is_object()) return TypeError(j, "object", path);
    for (const auto& [k, v] : j.items()) {
      T item{};
      if (Error e = Codec<T>::Read(v, item, path)) return e;
      m.emplace(k, std::move(item));
    }
    return {};
  }
  static bool Empty(const M& m) { return m.empty(); }
};

// Optional values: absent is null. Empty when absent, or when it holds an empty list or map.
template <class T>
struct Codec<std::optional<T>> {
  static void Write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::Write(w, *v);
    } else {
      w.Null();
    }
  }
  static Error Read(const Value& j, std::optional<T>& v, std::string_view path) {
    if (j.is_null()) {
      v.reset();
      return {};
    }
    if (!v) v.emplace();
    return Codec<T>::Read(j, *v, path);
  }
  static bool Empty(const std::optional<T>& v) {
    if (!v) return true;
    if constexpr (requires { v->empty(); }) return v->empty();
    return false;
  }
};

// Shared references: null when absent.
template <class T>
struct Codec<std::shared_ptr<T>> {
  static void Write(Writer& w, const std::shared_ptr<T>& v) {
    if (v) {
      Codec<T>::Write(w, *v);
    } else {
      w.Null();
    }
  }
  static Error Read(const Value& j, std::shared_ptr<T>& v, std::string_view path) {
    if (j.is_null()) {
      v.reset();
      return {};
    }
    if (!v) v = std::make_shared<T>();
    return Codec<T>::Read(j, *v, path);
  }
  static bool Empty(const std::shared_ptr<T>& v) { return v == nullptr; }
};

// Raw JSON kept as parsed.
template <>
struct Codec<Value> {
  static void Write(Writer& w, const Value& v);
  static Error Read(const Value& j, Value& v, std::string_view) {
    v = j;
    return {};
  }
  static bool Empty(const Value& v) { return v.is_null(); }
};

// ---- entry points ------------------------------------------------------------------------

template <Encodable T>
void Write(std::string& out, const T& v) {
  Writer w(out);
  Codec<T>::Write(w, v);
}

template <Encodable T>
std::string Encode(const T& v) {
  std::string out;
  Write(out, v);
  return out;
}

// Parses text into a tree; the parser's error comes back as an Error. Trailing whitespace is
// allowed.
Result<Value> Parse(std::string_view text);

// Empties the objects and arrays of a tree from the leaves up, to the depth the parser above
// builds by recursion. The library's destructor first moves every member of every container
// onto a list of its own, which costs about as much as reading the line did; a tree emptied
// this way leaves it nothing to move. Deeper parts are left to the destructor.
void Release(Value& v);

template <Encodable T>
Error Read(const Value& j, T& v) {
  return Codec<T>::Read(j, v, "");
}

template <Encodable T>
Error Decode(std::string_view text, T& v) {
  auto j = Parse(text);
  if (!j) return j.error();
  return Read(*j, v);
}

}  // namespace tandrel::core::json
