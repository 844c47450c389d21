// Model messages: their full and public JSON forms, decoding, transfer ids.
#include "model/messages.h"

#include <gtest/gtest.h>

#include "core/coder.h"
#include "model/store_finished.h"
#include "test_util.h"

namespace tandrel::model {
namespace {

using testing::Did;

// Fixed transfer id shared by every builder, so the expected JSON below can embed it as plain
// text. It is lowercase because Uuid::String renders lowercase even for uppercase input (see the
// Uuid test).
const char* kTid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Dereferences the Parse result unchecked; kTid is checked to parse in the Uuid test.
Uuid Tid() { return *Uuid::Parse(kTid); }

// Sets both the public fields and the local-only ones (source, src_paths), so the two coders must
// produce different data for it.
core::MsgPtr Create() {
  auto m = std::make_shared<TransferCreateMsg>();
  m->tid = Tid();
  m->id = 7;
  m->time = 1000;
  m->src_did = Did('S');
  m->dst_did = Did('R');
  m->manifest = {{"a/b", 3}};
  // Marks the message as coming from S; the full form then carries "src", which the public form
  // omits.
  m->SetSource(Did('S'));
  // Engages the optional map first; emplacing into a disengaged optional would be undefined.
  m->src_paths.emplace();
  m->src_paths->emplace("a", "/home/u/a");
  return m;
}

// dst_dir and dst_top_names appear only in the full form; the public form keeps just id, time and
// tid.
core::MsgPtr Accept() {
  auto m = std::make_shared<TransferAcceptMsg>();
  m->tid = Tid();
  m->id = 3;
  m->dst_dir = "/d";
  m->dst_top_names = TopNameMap{{"a", "a (1)"}};
  return m;
}

// err is public and err_details is full-only; empty strings are omitted from both forms, as the
// "finish ok" case shows.
core::MsgPtr Finish(std::string err, std::string details) {
  auto m = std::make_shared<TransferFinishMsg>();
  m->tid = Tid();
  m->err = std::move(err);
  m->err_details = std::move(details);
  return m;
}

// With home false, dirs is empty but still encodes as [] rather than being dropped.
core::MsgPtr InitMsg(bool home) {
  auto m = std::make_shared<Init>();
  m->did = Did('S');
  m->dirs = home ? std::vector<std::string>{"/home/u/Downloads"} : std::vector<std::string>{};
  return m;
}

// The requires-expression is checked at compile time, so the same helper builds transfer messages
// with the fixed tid and messages without one, such as Setup and StoreFinished.
template <class T>
core::MsgPtr Zero() {
  auto m = std::make_shared<T>();
  if constexpr (requires { m->tid; }) m->tid = Tid();
  return m;
}

TEST(Messages, FullAndPublicForms) {
  // Text the expected JSON shows for Did('S') and Did('R'): 43 copies of the letter followed by
  // '='.
  const std::string s = std::string(43, 'S') + "=", r = std::string(43, 'R') + "=";
  const std::string tid = kTid;
  struct Case {
    const char* name;
    core::MsgPtr msg;
    std::string full;
    std::string pub;  // data of the public envelope
  };
  // Status and checkpoint get non-default values so that offset and the checkpoint flag show up in
  // the encoding.
  auto status = std::make_shared<TransferStatusMsg>();
  status->tid = Tid();
  status->offset = 5;
  auto checkpoint = std::make_shared<TransmitFinished>();
  checkpoint->tid = Tid();
  checkpoint->offset = 7;
  checkpoint->checkpoint = true;
  auto identify = std::make_shared<DeviceIdentifyMsg>();
  identify->info = {"Macbook", "Jane", "macbook", "red"};
  // Comparison is an exact string match, so field order matters and differs per message type. A
  // public form of "null" means the message has no public data; Encode still succeeds for it.
  Case cases[] = {
      {"create", Create(),
       R"({"tid":")" + tid + R"(","id":7,"time":1000,"src_did":")" + s + R"(","dst_did":")" + r +
           R"(","manifest":[{"path":"a/b","size":3}],"src":")" + s +
           R"(","src_paths":{"a":"/home/u/a"}})",
       R"({"tid":")" + tid + R"(","id":7,"time":1000,"src_did":")" + s + R"(","dst_did":")" + r +
           R"(","manifest":[{"path":"a/b","size":3}]})"},
      {"create without manifest", Zero<TransferCreateMsg>(),
       R"({"tid":")" + tid + R"(","id":0,"time":0,"src_did":"","dst_did":"","src":""})",
       R"({"tid":")" + tid + R"(","id":0,"time":0,"src_did":"","dst_did":""})"},
      {"accept", Accept(),
       R"({"id":3,"time":0,"tid":")" + tid +
           R"j(","src":"","dst_dir":"/d","dst_top_names":{"a":"a (1)"}})j",
       R"({"id":3,"time":0,"tid":")" + tid + R"("})"},
      {"finish ok", Finish("", ""), R"({"src":"","id":0,"time":0,"tid":")" + tid + R"("})",
       R"({"id":0,"time":0,"tid":")" + tid + R"("})"},
      {"finish failed", Finish("io", "disk full"),
       R"({"src":"","id":0,"time":0,"tid":")" + tid + R"(","err":"io","err_details":"disk full"})",
       R"({"id":0,"time":0,"tid":")" + tid + R"(","err":"io"})"},
      {"identify", identify,
       R"({"id":0,"time":0,"src":"","info":{"name":"Macbook","owner":"Jane","variant":"macbook","color":"red"}})",
       R"({"id":0,"time":0,"src":"","info":{"name":"Macbook","owner":"Jane","variant":"macbook","color":"red"}})"},
      {"init", InitMsg(true),
       R"({"id":0,"time":0,"did":")" + s + R"(","dirs":["/home/u/Downloads"]})", "null"},
      {"init without home", InitMsg(false), R"({"id":0,"time":0,"did":")" + s + R"(","dirs":[]})",
       "null"},
      {"setup", Zero<model::Setup>(), R"({"id":0,"time":0})", "null"},
      {"status", status, R"({"tid":")" + tid + R"(","offset":5})", "null"},
      {"transmit finish", Zero<TransmitFinished>(),
       R"({"id":0,"time":0,"tid":")" + tid + R"(","offset":0,"duration":0})", "null"},
      {"transmit checkpoint", checkpoint,
       R"({"id":0,"time":0,"tid":")" + tid + R"(","offset":7,"duration":0,"checkpoint":true})",
       "null"},
      {"remove", Zero<TransferRemoveMsg>(), R"({"id":0,"time":0,"tid":")" + tid + R"("})", "null"},
      {"delete files", Zero<TransferDeleteFilesMsg>(),
       R"({"id":0,"time":0,"tid":")" + tid + R"("})", "null"},
      {"db finished", std::make_shared<StoreFinished>(), "{}", "null"},
  };
  // Each coder wraps the data in a {"type","data"} envelope keyed by TypeId; comparing the whole
  // line checks field order and which fields each coder drops.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string type(c.msg->TypeId());
    auto full = core::DefaultCoder.Encode(*c.msg);
    // ASSERT ends this case before a failed result is dereferenced.
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, R"({"type":")" + type + R"(","data":)" + c.full + "}");
    auto pub = core::PublicCoder.Encode(*c.msg);
    ASSERT_TRUE(pub);
    EXPECT_EQ(*pub, R"({"type":")" + type + R"(","data":)" + c.pub + "}");
  }
}

TEST(Messages, DecodeRoundTripAndPeerView) {
  // Registers the type ids with their decoders; without it every Decode below would fail as an
  // unknown type.
  RegisterMessages();
  auto line = *core::DefaultCoder.Encode(*Create());
  auto back = core::DefaultCoder.Decode(line);
  ASSERT_TRUE(back) << back.error().Text();
  // Re-encoding the decoded message gives the identical line, so every full-form field survives a
  // round trip.
  EXPECT_EQ(*core::DefaultCoder.Encode(**back), line);

  // What a peer sends fills only the public part.
  auto from_peer = core::PublicCoder.Decode(*core::PublicCoder.Encode(*Create()));
  ASSERT_TRUE(from_peer) << from_peer.error().Text();
  // As returns null if the decoded message is not a TransferCreateMsg.
  auto create = core::As<TransferCreateMsg>(*from_peer);
  ASSERT_TRUE(create);
  EXPECT_EQ(create->tid, Tid());
  EXPECT_EQ(create->manifest.size(), 1u);
  // Neither src_paths nor the source is in the public form, so both stay unset though the original
  // set them.
  EXPECT_FALSE(create->src_paths);
  EXPECT_FALSE(create->HasSource());

  // No public form: a peer can never send it.
  EXPECT_FALSE(core::PublicCoder.Decode(*core::PublicCoder.Encode(*Zero<TransmitFinished>())));
  // Never registered.
  EXPECT_FALSE(core::DefaultCoder.Decode(R"({"type":"db:finished","data":{}})"));
  // A bad transfer id fails the decode.
  EXPECT_FALSE(core::DefaultCoder.Decode(R"({"type":"transfer:remove","data":{"tid":"xyz"}})"));
}

TEST(Messages, AcceptStripAndStatusText) {
  auto accept = core::As<TransferAcceptMsg>(Accept());
  // Strip drops dst_dir and dst_top_names, leaving only id, time, tid and src in the full form.
  accept->Strip();
  EXPECT_EQ(*core::DefaultCoder.Encode(*accept),
            std::string(R"({"type":"transfer:accept","data":{"id":3,"time":0,"tid":")") + kTid +
                R"(","src":""}})");

  // With speed at zero, String reports "not transferring" and the raw offset; once speed is set it
  // shows totals in K units: 2048 bytes prints as 2K and 1536.7 B/s as 1.5K/s.
  TransferStatusMsg st;
  st.offset = 2048;
  EXPECT_EQ(st.String(), "not transferring, offset: 2048");
  st.speed = 1536.7;
  EXPECT_EQ(st.String(), "total: 2K (1.5K/s)");
}

// Parse accepts uppercase and renders it lowercase; it rejects a last group one digit short, a
// wrong separator and a non-hex digit.
TEST(Uuid, ParseAndNew) {
  EXPECT_EQ(Uuid::Parse(kTid)->String(), kTid);
  EXPECT_EQ(Uuid::Parse("0F8FAD5B-D9CB-469F-A165-70867728950E")->String(), kTid);
  EXPECT_FALSE(Uuid::Parse("0f8fad5b-d9cb-469f-a165-70867728950"));
  EXPECT_FALSE(Uuid::Parse("0f8fad5bxd9cb-469f-a165-70867728950e"));
  EXPECT_FALSE(Uuid::Parse("0f8fad5b-d9cb-469f-a165-70867728950g"));
  Uuid a = Uuid::NewV4(), b = Uuid::NewV4();
  EXPECT_NE(a, b);
  std::string t = a.String();
  // In a v4 id, index 14 is the version digit '4' and index 19 is one of 8, 9, a or b.
  EXPECT_EQ(t[14], '4');
  EXPECT_NE(std::string("89ab").find(t[19]), std::string::npos);
}

}  // namespace
}  // namespace tandrel::model
