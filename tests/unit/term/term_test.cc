// The terminal front end's pure parts: making outside text safe and fitting it, splitting
// command lines, finding devices by what the user typed, and the view's transfer states.
#include <gtest/gtest.h>

#include "term/command.h"
#include "term/screen.h"
#include "term/text.h"
#include "term/view.h"

namespace tandrel::term {
namespace {

using nlohmann::json;

TEST(Text, SanitizeReplacesEverythingThatSteersATerminal) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain name", "plain name"},
      {"\x1b]0;title\x07x", "?]0;title?x"},
      {"a\rb\nc\td\x7f", "a?b?c?d?"},
      {"\xc2\x9b"
       "31m",
       "?31m"},  // C1 control sequence introducer
      {"ab\xe2\x80\xae"
       "cd",
       "ab?cd"},  // right-to-left override
      {"caf\xc3\xa9 \xe6\x97\xa5", "caf\xc3\xa9 \xe6\x97\xa5"},
      {"bad\xff\xc3", "bad??"},  // invalid and cut UTF-8
      {"\xc0\xaf", "??"},        // overlong "/"
  };
  // The raw input is streamed with a failure, so the failing case can be named.
  for (const auto& c : cases) EXPECT_EQ(Sanitize(c.in), c.out) << c.in;
  // The agent's own colours go; any other sequence stays for Sanitize.
  EXPECT_EQ(StripSgr("I am \x1b[32m\x1b[1m{id}\x1b[0m \x1b]0;t\x07 \x1b[2J"),
            "I am {id} \x1b]0;t\x07 \x1b[2J");
}

// Fit measures display columns, and the ellipsis takes one of them. "abcdefg" in 6 columns keeps
// five letters plus the ellipsis.
TEST(Text, FitCountsColumnsNotBytes) {
  EXPECT_EQ(Fit("abcdef", 6), "abcdef");
  EXPECT_EQ(Fit("abcdefg", 6), "abcde…");
  EXPECT_EQ(Width("\xe6\x97\xa5\xe6\x9c\xac"), 4u);  // two wide characters
  // Three wide characters need 6 columns, which is more than 5. Two of them (4 columns) plus the
  // ellipsis (1 column) fill exactly 5.
  EXPECT_EQ(Fit("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 5), "\xe6\x97\xa5\xe6\x9c\xac…");
  // Fit also sanitizes, so the escape byte becomes '?' before the text is measured.
  EXPECT_EQ(Fit("\x1b[2J", 10), "?[2J");
  EXPECT_EQ(Pad("ab", 4), "ab  ");
  EXPECT_EQ(Duration(5), "0:05");
  // 3723 seconds is 1 hour, 2 minutes and 3 seconds. Hours appear only when there are any, as the
  // 5-second case shows.
  EXPECT_EQ(Duration(3723), "1:02:03");
  // A negative duration means unknown and is shown as a placeholder, not as a time.
  EXPECT_EQ(Duration(-1), "--:--");
  // The width counts only the cells inside the brackets: half of 10 cells gives 5 '#' and 5 '-'.
  EXPECT_EQ(Bar(0.5, 10), "[#####-----]");
}

TEST(Text, SplitWordsLikeAShell) {
  // HOME is fixed so that tilde expansion gives a known result.
  setenv("HOME", "/home/ann", 1);
  struct Case {
    std::string line;
    std::vector<std::string> words;
  } cases[] = {
      {"  send  laptop a b ", {"send", "laptop", "a", "b"}},
      {"send 'my laptop' \"two words\" a\\ b", {"send", "my laptop", "two words", "a b"}},
      {"send x ~/photos ~ a~b '~/q'", {"send", "x", "/home/ann/photos", "/home/ann", "a~b", "~/q"}},
      {"accept 1 \"say \\\"hi\\\"\"", {"accept", "1", "say \"hi\""}},
      {"", {}},
  };
  // The cases show that '~' expands only at the start of an unquoted word. "a~b" and the quoted
  // '~/q' stay as typed. A backslash keeps a space or a quote inside a word, and an empty line
  // gives no words.
  for (const auto& c : cases) {
    std::vector<std::string> w;
    // The error pointer may be null when the caller does not need the message.
    ASSERT_TRUE(SplitWords(c.line, w, nullptr)) << c.line;
    EXPECT_EQ(w, c.words) << c.line;
  }
  std::vector<std::string> w;
  std::string err;
  // An unclosed quote fails the whole line, and the message names the quote character.
  EXPECT_FALSE(SplitWords("send 'open", w, &err));
  EXPECT_EQ(err, "unterminated '");
}

// The view knows its own id from app:init and one peer per device:identify. "Lab" and "lab" differ
// only in case, so matching that ignores case finds both.
View WithDevices() {
  View v;
  auto ident = [](const std::string& did, const std::string& name) {
    return json{{"type", "device:identify"},
                {"data", {{"src", did}, {"info", {{"name", name}, {"owner", "Ann"}}}}}};
  };
  v.Apply(json{{"type", "app:init"}, {"data", {{"did", "ME" + std::string(42, 'm')}}}}, 0);
  v.Apply(ident("AAAA" + std::string(40, 'a'), "Laptop"), 0);
  v.Apply(ident("BBBB" + std::string(40, 'b'), "Lab"), 0);
  v.Apply(ident("CCCC" + std::string(40, 'c'), "lab"), 0);
  v.Apply(ident("DDDD" + std::string(40, 'd'), "Studio"), 0);
  return v;
}

// A device is found by its full id, by its name in any case, or by a prefix of the name or id that
// is unique. A typed value that is ambiguous or unknown gives an empty id and an error.
TEST(Command, ResolveDeviceByIdNameAndUniquePrefix) {
  View v = WithDevices();
  struct Case {
    std::string typed, did, err;
  } cases[] = {
      {"Laptop", "AAAA" + std::string(40, 'a'), ""},
      {"LAPT", "AAAA" + std::string(40, 'a'), ""},
      {"s", "DDDD" + std::string(40, 'd'), ""},
      {"DDDD", "DDDD" + std::string(40, 'd'), ""},
      {"BBBB" + std::string(40, 'b'), "BBBB" + std::string(40, 'b'), ""},
      {"la", "", "\"la\" matches several devices"},
      {"lab", "", "\"lab\" matches several devices: Lab (BBBBbbbb…) lab (CCCCcccc…)"},
      {"phone", "", "unknown device \"phone\"; known: Laptop Lab lab Studio"},
      {"ME", "", "unknown device \"ME\""},  // this device is not a destination
      {"\x1b[2J", "", "unknown device \"?[2J\""},
  };
  // The "lab" case shows that ambiguous names are listed with the first 8 characters of their id.
  // An unknown device lists all known names. This device's own id never resolves, and typed
  // escapes are sanitized in the message.
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(ResolveDevice(v, c.typed, err), c.did) << c.typed;
    // Only the start of the error is compared, so an empty expected error accepts any message.
    EXPECT_EQ(err.substr(0, c.err.size()), c.err) << c.typed;
  }
}

// Commands are parsed in these forms. "send" takes a device and then paths: '~' expands and quotes
// join words. "accept" takes a number, with an optional '#', and a directory. "name" joins its
// words with single spaces.
TEST(Command, ParseTableAndUsageErrors) {
  Command c;
  std::string err;
  ASSERT_TRUE(ParseCommand("send Lap ~/a 'b c'", c, err));
  EXPECT_EQ(c.kind, Command::kSend);
  EXPECT_EQ(c.device, "Lap");
  EXPECT_EQ(c.paths.size(), 2u);
  ASSERT_TRUE(ParseCommand("accept #3 /tmp/x", c, err));
  EXPECT_EQ((std::pair{c.kind, c.num}), (std::pair{Command::kAccept, 3}));
  EXPECT_EQ(c.dir, "/tmp/x");
  ASSERT_TRUE(ParseCommand("name My  Box", c, err));
  EXPECT_EQ(c.name, "My Box");
  // Each of these fails: a missing number, a number that is zero or negative, an extra argument, a
  // number that is not numeric, send without a path, and an unknown verb.
  for (std::string bad :
       {"accept", "accept 0", "accept -1", "decline 2 x", "cancel x", "send dev", "frob"}) {
    EXPECT_FALSE(ParseCommand(bad, c, err)) << bad;
  }
}

TEST(View, TransferStatesFromTheMessages) {
  View v = WithDevices();
  std::string peer = "AAAA" + std::string(40, 'a');
  // An empty src means this device sends the transfer. The src and dst ids are then set so that it
  // is outgoing; otherwise the peer sends to this device.
  auto create = [&](const std::string& tid, const std::string& src) {
    v.Apply(
        json{{"type", "transfer:create"},
             {"data",
              {{"tid", tid},
               {"src", src},
               {"src_did", src.empty() ? v.me() : peer},
               {"dst_did", src.empty() ? peer : v.me()},
               {"manifest", {{{"path", "d/a"}, {"size", 6}}, {{"path", "d/b"}, {"size", 4}}}}}}},
        0);
  };
  auto msg = [&](const std::string& type, json data, int64_t now = 0) {
    v.Apply(json{{"type", type}, {"data", data}}, now);
  };
  create("t-in", peer);
  // The test reads t again after later Apply calls, so the TransferView must stay where it is
  // while messages arrive.
  const TransferView* t = v.Transfer("t-in");
  ASSERT_NE(t, nullptr);
  // Numbers count from 1 in order of creation. The total is 6 + 4 = 10 bytes, and Tops holds the
  // one top-level name "d".
  EXPECT_EQ((std::tuple{t->num, t->out, t->total, t->Tops()}),
            (std::tuple{1, false, int64_t{10}, std::vector<std::string>{"d"}}));
  EXPECT_EQ(t->State(0), TransferState::kOffered);
  // An accept whose src is empty is this device's own acceptance of the incoming offer.
  msg("transfer:accept", {{"tid", "t-in"}, {"src", ""}, {"dst_dir", "/x"}});
  EXPECT_EQ(t->State(0), TransferState::kAccepted);
  msg("transfer:status", {{"tid", "t-in"}, {"offset", 5}, {"speed", 2.5}});
  EXPECT_EQ(t->State(0), TransferState::kRunning);
  msg("transmit:finish", {{"tid", "t-in"}, {"offset", 10}});
  msg("transfer:finish", {{"tid", "t-in"}, {"src", ""}});
  EXPECT_EQ(t->State(0), TransferState::kDone);

  // The sender hears of the end from the receiver before its own stream has ended: it is
  // finishing until that end arrives, or cancelled when the time passes without it.
  create("t-out", "");
  t = v.Transfer("t-out");
  EXPECT_TRUE(t->out);
  msg("transfer:accept", {{"tid", "t-out"}, {"src", peer}});
  msg("transfer:status", {{"tid", "t-out"}, {"offset", 8}, {"speed", 1.0}});
  // The finish from the peer arrives at time 1000. The transfer stays finishing at 1500 and counts
  // as cancelled by 4500, so the limit lies between 500 and 3500 after that finish.
  msg("transfer:finish", {{"tid", "t-out"}, {"src", peer}}, 1000);
  EXPECT_EQ(t->State(1500), TransferState::kFinishing);
  EXPECT_EQ(t->State(4500), TransferState::kCancelled);
  msg("transmit:finish", {{"tid", "t-out"}, {"offset", 10}});
  // Once this device's own stream end has arrived, the state is done whatever the time.
  EXPECT_EQ(t->State(1500), TransferState::kDone);

  // A finish from the peer on a transfer it never accepted counts as declined.
  create("t-declined", "");
  msg("transfer:finish", {{"tid", "t-declined"}, {"src", peer}});
  EXPECT_EQ(v.Transfer("t-declined")->State(0), TransferState::kDeclined);
  create("t-failed", peer);
  msg("transfer:accept", {{"tid", "t-failed"}, {"src", ""}});
  msg("transfer:finish", {{"tid", "t-failed"}, {"src", ""}, {"err", "io"}});
  EXPECT_EQ(v.Transfer("t-failed")->State(0), TransferState::kFailed);
  // t-in, t-out, t-declined and t-failed were created in that order, so t-failed is number 4.
  EXPECT_EQ(v.TransferByNum(4)->tid, "t-failed");
}

TEST(Screen, EveryRowFitsAtEverySize) {
  View v = WithDevices();
  std::string peer = "AAAA" + std::string(40, 'a');
  // Twelve incoming transfers have a 300-column path that contains an escape. Every third one is
  // accepted and running, so the rows show different states.
  for (int i = 0; i < 12; ++i) {
    std::string tid = "t" + std::to_string(i);
    v.Apply(json{{"type", "transfer:create"},
                 {"data",
                  {{"tid", tid},
                   {"src", peer},
                   {"src_did", peer},
                   {"manifest", {{{"path", std::string(300, 'n') + "/\x1b[2Jx"}, {"size", 7}}}}}}},
            0);
    if (i % 3 == 0) {
      v.Apply(json{{"type", "transfer:accept"}, {"data", {{"tid", tid}, {"src", ""}}}}, 0);
      v.Apply(json{{"type", "transfer:status"},
                   {"data", {{"tid", tid}, {"offset", 3}, {"speed", 1.5}}}},
              0);
    }
  }
  ScreenInput in;
  in.view = &v;
  // The input is far wider than any tested width and ends in a wide character, so cutting it must
  // respect columns.
  in.notices = {std::string(500, 'm'), "short"};
  in.prompt = "> ";
  in.input = std::string(1000, 'i') + "\xe6\x97\xa5";
  in.color = false;
  // The sizes range from 10x4 to 200x60, and 40x2 leaves room for almost nothing but the prompt.
  for (auto [w, h] : {std::pair{10, 4}, {30, 10}, {80, 24}, {200, 60}, {40, 2}}) {
    in.width = w;
    in.height = h;
    int col = 0;
    auto rows = RenderScreen(in, &col);
    ASSERT_EQ(rows.size(), static_cast<size_t>(h)) << w << "x" << h;
    for (const auto& r : rows) {
      EXPECT_LE(Width(r), static_cast<size_t>(w)) << w << "x" << h << ": " << r;
      // With colour off and all outside text sanitized, no row may hold an escape byte.
      EXPECT_EQ(r.find('\x1b'), std::string::npos) << r;
    }
    EXPECT_EQ(rows.back().substr(0, 2), "> ");
    // col is the 1-based column just past the last row. Because it must stay within w, the prompt
    // row keeps one column free for the cursor.
    EXPECT_EQ(col, static_cast<int>(Width(rows.back())) + 1);
    EXPECT_LE(col, w);
  }
}

}  // namespace
}  // namespace tandrel::term
