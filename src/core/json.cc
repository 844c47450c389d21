// The JSON writer's string escaping and the reader's helpers.
#include "core/json.h"

#include <array>
#include <cctype>
#include <cmath>

namespace tandrel::core::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The bytes a string is written with as they are: printable ASCII but the quote, the
// backslash, < > and &.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = false;
  return t;
}();

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

const char* TypeName(const Value& j) {
  switch (j.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

}  // namespace

void Writer::String(std::string_view s) {
  out_.reserve(out_.size() + s.size() + 2);
  out_ += '"';
  size_t run = 0;  // start of the pending run of bytes that need no escape
  auto flush = [&](size_t i) {
    if (i > run) out_.append(s.data() + run, i - run);
  };
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && kPlain[static_cast<unsigned char>(s[i])]) ++i;
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 0xF];
      }
      run = ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      flush(i);
      out_ += "\ufffd";
      run = ++i;
      continue;
    }
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      out_ += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
      run = i += 3;
      continue;
    }
    i += n;
  }
  flush(i);
  out_ += '"';
}

void Writer::Double(double d) {
  if (!std::isfinite(d)) {
    out_ += "null";
    return;
  }
  // The shortest text that reads back as d: plain digits between 1e-6 and 1e21, an exponent
  // outside, written without a leading zero ("1e-7", "1e+21").
  double a = std::fabs(d);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d,
                                 exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(end - buf));
  size_t e = text.find('e');
  if (e != std::string_view::npos && e + 3 < text.size() && text[e + 2] == '0') {
    out_.append(text.substr(0, e + 2));
    out_.append(text.substr(e + 3));
    return;
  }
  out_.append(text);
}

void Codec<Value>::Write(Writer& w, const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      w.String(v.get_ref<const std::string&>());
      return;
    case Value::value_t::object: {
      w.Char('{');
      bool first = true;
      for (const auto& [k, item] : v.items()) {  // nlohmann keeps object keys sorted
        w.Key(k, first);
        Write(w, item);
      }
      w.Char('}');
      return;
    }
    case Value::value_t::array: {
      w.Char('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) w.Char(',');
        first = false;
        Write(w, item);
      }
      w.Char(']');
      return;
    }
    default:
      w.Raw(v.dump());
      return;
  }
}

Error TypeError(const Value& j, std::string_view want, std::string_view path) {
  if (path.empty())
    return Errorf("json: cannot unmarshal {} into value of type {}", TypeName(j), want);
  return Errorf("json: cannot unmarshal {} into field {} of type {}", TypeName(j), path, want);
}

namespace {

// Reads the JSON this program writes (objects, arrays, strings without \u escapes, integers of
// up to 18 digits, true, false, null) into the same tree as the library's parser, several times
// faster: it scans strings in runs and builds each value in place. Anything outside that
// subset, and anything malformed, makes it give up; the library then parses the text, so what
// is accepted, the tree it gives and the text of every error stay the library's.
class QuickReader {
 public:
  explicit QuickReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // False when the text is not one value of the subset with nothing but white space around it.
  bool Read(Value& out) {
    SkipSpace();
    if (!ReadValue(out, 0)) return false;
    SkipSpace();
    return p_ == end_;
  }

  // Deeper nesting is left to the library, which does not recurse.
  static constexpr int kMaxDepth = 64;

 private:
  // The bytes that stand for themselves inside a string: 0x20 to 0x7F but the quote and the
  // backslash.
  static constexpr auto kPlainChar = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
    return t;
  }();

  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool ReadValue(Value& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return ReadObject(out, depth);
      case '[':
        return ReadArray(out, depth);
      case '"': {
        std::string s;
        if (!ReadString(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        return ReadWord("true", out, Value(true));
      case 'f':
        return ReadWord("false", out, Value(false));
      case 'n':
        return ReadWord("null", out, Value(nullptr));
      default:
        return ReadInteger(out);
    }
  }

  bool ReadObject(Value& out, int depth) {
    if (depth == kMaxDepth) return false;
    ++p_;
    out = Value::object();
    auto& obj = out.get_ref<Value::object_t&>();
    SkipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!ReadString(key)) return false;
      SkipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      SkipSpace();
      auto [it, fresh] = obj.try_emplace(std::move(key));
      if (!fresh) return false;  // which of two equal keys stays is the library's call
      if (!ReadValue(it->second, depth + 1)) return false;
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      SkipSpace();
    }
  }

  bool ReadArray(Value& out, int depth) {
    if (depth == kMaxDepth) return false;
    ++p_;
    out = Value::array();
    auto& arr = out.get_ref<Value::array_t&>();
    SkipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!ReadValue(arr.emplace_back(), depth + 1)) return false;
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      SkipSpace();
    }
  }

  // At the opening quote.
  bool ReadString(std::string& out) {
    ++p_;
    const char* run = p_;
    for (;;) {
      while (p_ != end_ && kPlainChar[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c == '\\') {
        out.append(run, p_);
        if (++p_ == end_) return false;
        switch (*p_) {
          case '"':
          case '\\':
          case '/':
            out += *p_;
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          default:
            return false;  // \u and anything else
        }
        run = ++p_;
        continue;
      }
      if (c < 0x20) return false;
      // Well-formed UTF-8 only, as the library checks it.
      size_t n = Utf8Len(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0);
      if (n == 0) return false;
      p_ += n;
    }
  }

  bool ReadWord(std::string_view word, Value& out, Value v) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    out = std::move(v);
    return true;
  }

  // An integer without fraction or exponent that no 64-bit type can overflow: the library
  // keeps one with a sign as a signed number and one without as an unsigned number.
  bool ReadInteger(Value& out) {
    bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    uint64_t n = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      if (p_ - digits == 18) return false;
      n = n * 10 + static_cast<uint64_t>(*p_ - '0');
      ++p_;
    }
    size_t len = static_cast<size_t>(p_ - digits);
    if (len == 0 || (len > 1 && *digits == '0')) return false;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    if (negative) {
      out = -static_cast<int64_t>(n);
    } else {
      out = n;
    }
    return true;
  }

  const char* p_;
  const char* end_;
};

// Empties a tree's containers from the leaves up, at most depth_left levels down.
void ReleaseTo(Value& v, int depth_left) {
  if (depth_left == 0) return;
  if (v.is_object()) {
    auto& obj = v.get_ref<Value::object_t&>();
    for (auto& [key, item] : obj) {
      if (item.is_structured()) ReleaseTo(item, depth_left - 1);
    }
    obj.clear();
  } else if (v.is_array()) {
    auto& arr = v.get_ref<Value::array_t&>();
    for (auto& item : arr) {
      if (item.is_structured()) ReleaseTo(item, depth_left - 1);
    }
    arr.clear();
  }
}

}  // namespace

void Release(Value& v) { ReleaseTo(v, QuickReader::kMaxDepth); }

Result<Value> Parse(std::string_view text) {
  Value j;
  if (QuickReader(text).Read(j)) return j;
  j = Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    // Parse once more with exceptions to get the parser's own description of the fault.
    try {
      [[maybe_unused]] Value again = Value::parse(text.begin(), text.end());
    } catch (const Value::exception& e) {
      return Fail(Error::New(e.what()));
    }
    return Fail(Error::New("json: invalid input"));
  }
  return j;
}

namespace detail {

bool KeyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

const Value* FindKey(const Value& j, std::string_view key) {
  auto& obj = j.get_ref<const Value::object_t&>();
  auto it = obj.find(key);
  if (it != obj.end()) return &it->second;
  for (const auto& [k, v] : obj) {
    if (KeyEqualFold(k, key)) return &v;
  }
  return nullptr;
}

}  // namespace detail
}  // namespace tandrel::core::json
