// Envelope encoding and decoding for the full and the public form.
#include "core/coder.h"

namespace tandrel::core {
namespace {

// Returned when the envelope has no "data" key at all; "data":null is found and passed to the
// message's own reader.
const Error& ErrEmptyInput = Error::Fixed("unexpected end of JSON input");

struct Envelope {
  std::string type;
  const json::Value* data = nullptr;  // null when the key is missing
};

// Empties a parsed tree from the leaves up when the decode is done (json::Release).
struct ReleaseOnExit {
  json::Value& tree;
  // Runs on every return path of Decode and DecodeInto, including errors, after the envelope's
  // data pointer is last used.
  ~ReleaseOnExit() { json::Release(tree); }
};

// A missing or null "type" leaves the type empty rather than failing; a type of any other kind is
// an error that names the key.
Result<Envelope> ParseEnvelope(const json::Value& j) {
  if (!j.is_object()) return Fail(json::TypeError(j, "envelope object", ""));
  Envelope env;
  if (const json::Value* t = json::detail::FindKey(j, "type")) {
    if (!t->is_null()) {
      if (!t->is_string()) return Fail(json::TypeError(*t, "string", "type"));
      env.type = t->get_ref<const std::string&>();
    }
  }
  // The pointer points into j, so the envelope is usable only while the parsed tree lives.
  env.data = json::detail::FindKey(j, "data");
  return env;
}

class TargetCoder final : public Coder {
 public:
  explicit TargetCoder(bool is_public) : public_(is_public) {}

  // In public form a message with no public form still goes out, with its type and "data":null.
  Error EncodeTo(std::string& out, const Msg& m) const override {
    size_t mark = out.size();
    json::Writer w(out);
    w.Raw("{\"type\":");
    w.String(m.TypeId());
    w.Raw(",\"data\":");
    if (!public_) {
      m.WriteJson(w);
    } else if (const Public* p = AsPublic(m)) {
      p->WritePublicJson(w);
    } else {
      w.Null();
    }
    w.Char('}');
    (void)mark;
    return {};
  }

  Result<MsgPtr> Decode(std::string_view line) const override {
    auto j = json::Parse(line);
    if (!j) return Fail(j.error());
    ReleaseOnExit release{*j};
    auto env = ParseEnvelope(*j);
    if (!env) return Fail(env.error());
    // The factory registered under the type gives a fresh message. An unknown type is an error
    // naming it.
    MsgPtr m = NewMsg(env->type);
    if (!m) return Fail(Errorf("message type {} is not registered", env->type));
    if (Error e = Fill(*env, *m)) return Fail(e);
    return m;
  }

  Error DecodeInto(std::string_view line, Msg& m) const override {
    auto j = json::Parse(line);
    if (!j) return j.error();
    ReleaseOnExit release{*j};
    auto env = ParseEnvelope(*j);
    if (!env) return env.error();
    // The type is compared before anything is filled, so on a mismatch m is left untouched.
    if (env->type != m.TypeId()) {
      return Errorf("expected msg type {}, got {}", m.TypeId(), env->type);
    }
    return Fill(*env, m);
  }

 private:
  Error Fill(const Envelope& env, Msg& m) const {
    if (env.data == nullptr) return ErrEmptyInput;
    if (!public_) return m.ReadJson(*env.data);
    Public* p = AsPublic(m);
    // Decoding is stricter than encoding: a message with no public form is refused here, while
    // EncodeTo writes null for it.
    if (p == nullptr) {
      return Errorf("json: cannot unmarshal into message {} without a public form", m.TypeId());
    }
    return p->ReadPublicJson(*env.data);
  }

  bool public_;
};

const TargetCoder kDefault(false);
const TargetCoder kPublic(true);

}  // namespace

Result<std::string> Encoder::Encode(const Msg& m) const {
  std::string out;
  if (Error e = EncodeTo(out, m)) return Fail(e);
  return out;
}

const Coder& DefaultCoder = kDefault;
const Coder& PublicCoder = kPublic;

std::unordered_map<std::string_view, Factory>& TypeMap() {
  // Allocated and never freed, so it stays valid for any registration or lookup during static
  // start-up or teardown. The keys are views, so the registered type strings must outlive it.
  static auto* map = new std::unordered_map<std::string_view, Factory>();
  return *map;
}

MsgPtr NewMsg(std::string_view type_id) {
  auto& m = TypeMap();
  auto it = m.find(type_id);
  return it == m.end() ? nullptr : it->second();
}

void RegisterMessages() {
  // The core module's own two messages; other modules register theirs elsewhere.
  Reg<Reset>();
  Reg<Exit>();
}

}  // namespace tandrel::core
