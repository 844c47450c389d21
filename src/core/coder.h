// The envelope {"type":...,"data":...} and the two coders: DefaultCoder (full form: front end,
// journal) and PublicCoder (public form only: peers). Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/msg.h"

namespace tandrel::core {

class Encoder {
 public:
  virtual ~Encoder() = default;
  // Appends one envelope, without newline, to out. On error nothing is appended.
  virtual Error EncodeTo(std::string& out, const Msg& m) const = 0;
  Result<std::string> Encode(const Msg& m) const;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual Result<MsgPtr> Decode(std::string_view line) const = 0;
  // The envelope's type must be m's; its data fills m.
  virtual Error DecodeInto(std::string_view line, Msg& m) const = 0;
};

class Coder : public Encoder, public Decoder {};

extern const Coder& DefaultCoder;
extern const Coder& PublicCoder;

}  // namespace tandrel::core
