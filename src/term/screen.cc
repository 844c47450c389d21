// The interactive screen.
#include "term/screen.h"

#include <algorithm>

#include "term/text.h"

namespace tandrel::term {
namespace {

// SGR sequences used by Paint; each painted piece ends with kReset.
const char* kBold = "\x1b[1m";
const char* kGreen = "\x1b[32m";
const char* kRed = "\x1b[31m";
const char* kYellow = "\x1b[33m";
const char* kFaint = "\x1b[2m";
const char* kReset = "\x1b[0m";

// Adds no codes when color is off or the text is empty, so empty pieces add no invisible bytes to
// a row.
std::string Paint(bool color, const char* sgr, const std::string& s) {
  return color && !s.empty() ? sgr + s + kReset : s;
}

}  // namespace

// An unknown or unnamed device is shown by the first 8 characters of its id. A named one shows its
// name (up to 40 columns) and, if set, its owner in parentheses (up to 24).
std::string DeviceLabel(const View& view, const std::string& did) {
  auto it = view.devices().find(did);
  if (it == view.devices().end() || it->second.name.empty()) {
    return "device " + Sanitize(did.substr(0, 8)) + "…";
  }
  std::string s = Fit(it->second.name, 40);
  if (!it->second.owner.empty()) s += " (" + Fit(it->second.owner, 24) + ")";
  return s;
}

// Joins the transfer's top-level names, each cut to 32 columns, until the next would push the text
// past max_width. The first is always shown, however wide. The rest are counted; for example,
// three names of which two fit give "a, b +1 more".
std::string TopNames(const TransferView& t, size_t max_width) {
  auto tops = t.Tops();
  if (tops.empty()) return "(nothing)";
  std::string s;
  size_t shown = 0;
  for (const auto& top : tops) {
    std::string next = (shown ? ", " : "") + Fit(top, 32);
    if (shown > 0 && Width(s) + Width(next) > max_width) break;
    s += next;
    ++shown;
  }
  if (shown < tops.size()) s += " +" + std::to_string(tops.size() - shown) + " more";
  return s;
}

// The arrow gives the direction: → for outgoing transfers, ← for incoming ones. The file count is
// the manifest's size, with singular or plural to match.
std::string TransferSummary(const View& view, const TransferView& t) {
  size_t files = t.manifest.size();
  return std::string(t.out ? "→ " : "← ") + Fit(view.DeviceName(t.peer), 24) + "  " +
         TopNames(t, 40) + "  " + std::to_string(files) + (files == 1 ? " file  " : " files  ") +
         Size(t.total);
}

// Picks a text for the state the transfer has at now_ms. by names the device that ended it, if
// any. Offered and accepted transfers say whether they are still waiting for the peer to connect.
std::string StateText(const View& view, const TransferView& t, int64_t now_ms) {
  std::string n = std::to_string(t.num);
  std::string by = t.finished_by.empty() ? "" : Fit(view.DeviceName(t.finished_by), 24);
  auto peer_connected = [&] {
    auto it = view.devices().find(t.peer);
    return it != view.devices().end() && it->second.connected;
  };
  switch (t.State(now_ms)) {
    case TransferState::kOffered:
      if (t.out) {
        return peer_connected() ? "offered, waiting for an answer"
                                : "offered, waiting for " + Fit(view.DeviceName(t.peer), 24);
      }
      return "offered: accept " + n + " [DIR] or decline " + n;
    case TransferState::kAccepted:
      return peer_connected() ? "accepted, starting"
                              : "accepted, waiting for " + Fit(view.DeviceName(t.peer), 24);
    case TransferState::kRunning:
      return t.out ? "sending" : "receiving";
    case TransferState::kFinishing:
      return "finishing";
    case TransferState::kDone: {
      std::string s = t.out ? "sent" : "received";
      if (!t.out && !t.dst_dir.empty()) s += " into " + Fit(t.dst_dir, 200);
      return s;
    }
    case TransferState::kDeclined:
      // For an outgoing transfer, declined with no finisher reads as cancelled here. For an
      // incoming one, a finisher means the sender took it back.
      if (t.out) return by.empty() ? "cancelled" : "declined by " + by;
      return by.empty() ? "declined" : "withdrawn by " + by;
    case TransferState::kCancelled:
      return by.empty() ? "cancelled" : "cancelled by " + by;
    case TransferState::kFailed: {
      // err_details is preferred over err when present.
      std::string s = "failed: " + Fit(t.err_details.empty() ? t.err : t.err_details, 120);
      // The hint is shown only for an incoming transfer that wrote some bytes and whose files have
      // not yet been deleted, or failed to delete.
      if (!t.out && t.offset > 0 && t.deleted.empty() && t.delete_failed.empty()) {
        s += " (delete " + n + " removes the partial files)";
      }
      return s;
    }
  }
  return "";
}

// frac is offset over total, clamped to 1; a total of 0 counts as complete. For example, 3 MB of 6
// MB gives 50%. Without a known speed of at least 1 byte per second, the text ends in "stalled"
// instead of a speed and the time left.
std::string ProgressText(const TransferView& t, int bar_width) {
  double frac = t.total > 0 ? static_cast<double>(t.offset) / static_cast<double>(t.total) : 1;
  if (frac > 1) frac = 1;
  std::string s;
  if (bar_width > 0) s += Bar(frac, bar_width) + " ";
  // The percentage is truncated, so 99.9% shows as 99 and only a complete transfer shows 100.
  s += std::to_string(static_cast<int>(frac * 100)) + "%  " + Size(t.offset) + " of " +
       Size(t.total) + "  ";
  if (t.speed && *t.speed >= 1) {
    // The cap keeps the cast to int64_t in range; the speed test above also rules out dividing by
    // zero.
    double speed = std::min(*t.speed, 1e18);  // converted to an integer below
    s += Size(static_cast<int64_t>(speed)) + "/s  " +
         Duration(static_cast<double>(t.total - t.offset) / speed) + " left";
  } else {
    s += "stalled";
  }
  return s;
}

// Builds four blocks (title, devices, transfers, then help and input) and then shares the height
// between them. Devices get at most a third; transfers get what is left after 3 message rows;
// messages get the rest. The body is padded or cut so that help and input stay on the last two
// rows.
std::vector<std::string> RenderScreen(const ScreenInput& in, int* cursor_col) {
  const View& v = *in.view;
  // The width is at least 10 and the height at least 4, so the arithmetic below stays positive.
  const size_t w = static_cast<size_t>(std::max(in.width, 10));
  const int h = std::max(in.height, 4);  // smaller terminals get the last rows only, below
  bool c = in.color;
  std::vector<std::string> top, devs, xfers, bottom;

  std::string me = v.me_info().name.empty() ? std::string("(starting)") : Fit(v.me_info().name, 40);
  top.push_back(Paint(c, kBold, Fit("tandrel-term — this device: " + me, w)));

  devs.push_back(Paint(c, kBold, "Devices"));
  // The name column is at most 32 columns and at most half the width.
  size_t name_w = std::min<size_t>(32, w / 2);
  for (const auto& [did, dev] : v.devices()) {
    if (did == v.me()) continue;
    std::string line = "  " + Pad(DeviceLabel(v, did), name_w) + "  ";
    std::string state = dev.connected ? "connected" : "not connected";
    // The state gets the columns the label leaves; a label that fills the row leaves it 0 columns.
    devs.push_back(Fit(line, w) + Paint(c, dev.connected ? kGreen : kFaint,
                                        Fit(state, w > Width(line) ? w - Width(line) : 0)));
  }
  // Only the header is present, so no other device is known.
  if (devs.size() == 1) devs.push_back(Fit("  (none found yet)", w));

  xfers.push_back(Paint(c, kBold, "Transfers"));
  std::vector<std::vector<std::string>> rows;
  // A transfer that has not finished; such rows are placed first when space runs short.
  std::vector<bool> going;  // per row: the transfer has not ended
  for (const auto& t : v.transfers()) {
    if (t.removed) continue;
    std::vector<std::string> row;
    std::string head = "  #" + std::to_string(t.num) + " " + TransferSummary(v, t) + "  ";
    std::string state = StateText(v, t, in.now_ms);
    const char* sgr = kFaint;
    switch (t.State(in.now_ms)) {
      case TransferState::kOffered:
        sgr = t.out ? kFaint : kYellow;
        break;
      case TransferState::kDone:
        sgr = kGreen;
        break;
      case TransferState::kFailed:
        sgr = kRed;
        break;
      case TransferState::kRunning:
      case TransferState::kAccepted:
      case TransferState::kFinishing:
        sgr = kBold;
        break;
      default:
        break;
    }
    head = Fit(head, w);
    size_t room = w > Width(head) ? w - Width(head) : 0;
    // With fewer than 12 columns left after the head, the state goes on a second, indented line.
    if (room < 12) {
      row.push_back(head);
      row.push_back(Paint(c, sgr, Fit("      " + state, w)));
    } else {
      row.push_back(head + Paint(c, sgr, Fit(state, room)));
    }
    if (t.State(in.now_ms) == TransferState::kRunning) {
      // The bar takes what the figures leave, up to 40 columns; none below 10.
      int room = static_cast<int>(w) - 6 - static_cast<int>(Width(ProgressText(t, 0))) - 3;
      int bar = std::min(room, 40);
      row.push_back(Fit("      " + ProgressText(t, bar >= 10 ? bar : 0), w));
    }
    rows.push_back(std::move(row));
    going.push_back(!t.finished);
  }
  // The placeholder counts as one ended row, so the placement below needs no special case.
  if (rows.empty()) {
    rows.push_back({Fit("  (none)", w)});
    going.push_back(false);
  }

  bottom.push_back(Paint(c, kFaint,
                         Fit("send DEVICE PATH… | accept N [DIR] | decline N | cancel N | "
                             "remove N | delete N | name NEW | help | quit",
                             w)));
  // The input line shows the end of what was typed when it is longer than the screen.
  std::string prompt = Fit(in.prompt, w / 2);
  // The prompt is at most half the width, so at least w/2 − 1 columns remain for the typed text.
  size_t room = w - Width(prompt) - 1;
  std::string typed = Sanitize(in.input);
  // Drops whole UTF-8 characters from the front: cut moves past continuation bytes (10xxxxxx), so
  // a character is never split.
  while (Width(typed) > room && !typed.empty()) {
    size_t cut = 1;
    while (cut < typed.size() && (static_cast<unsigned char>(typed[cut]) & 0xc0) == 0x80) ++cut;
    typed.erase(0, cut);
  }
  bottom.push_back(prompt + typed);
  // The cursor column is 1-based and sits right after the typed text.
  if (cursor_col) *cursor_col = static_cast<int>(Width(prompt) + Width(typed)) + 1;

  // The rows above the help and input lines: devices take at most a third, transfers what
  // is left after three rows for messages, messages the rest.
  const int body = h - static_cast<int>(bottom.size());
  // At least 2 rows, so the header and one line (a device or the "more" line) always fit.
  int dev_max = std::max(2, body / 3);
  if (static_cast<int>(devs.size()) > dev_max) {
    // more counts the devices left out. For example, a header and 9 devices with dev_max 4 keep
    // the header and 2 devices and add "… 7 more".
    int more = static_cast<int>(devs.size()) - dev_max + 1;
    devs.resize(dev_max - 1);
    devs.push_back(Fit("  … " + std::to_string(more) + " more", w));
  }
  // Subtracts the title, the blank line, the devices, the second blank line, the "Transfers"
  // header and 3 rows kept for messages.
  int xfer_room = body - static_cast<int>(top.size() + 1 + devs.size() + 1 + 1) - 3;
  if (xfer_room < 1) xfer_room = 1;
  // Transfers still going come first, then the newest that have ended; shown in number order.
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Unfinished rows come first, then those later in the view's list before earlier ones. This
  // order only decides which rows fit.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (going[a] != going[b]) return going[a] > going[b];
    return a > b;
  });
  std::vector<bool> shown(rows.size());
  int used = 0;
  size_t hidden = rows.size();
  for (size_t k = 0; k < order.size(); ++k) {
    // need adds one row for a possible "… more not shown" line, unless this is the last candidate.
    int need = static_cast<int>(rows[order[k]].size()) + (k + 1 < order.size() ? 1 : 0);
    if (used + need > xfer_room) break;
    // Only the rows themselves are counted as used.
    used += static_cast<int>(rows[order[k]].size());
    shown[order[k]] = true;
    --hidden;
  }
  if (hidden > 0) {
    xfers.push_back(Fit("  … " + std::to_string(hidden) + " more not shown", w));
  }
  // Shown rows keep the view's order, not the priority order.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!shown[i]) continue;
    for (auto& line : rows[i]) xfers.push_back(std::move(line));
  }
  // May be zero or negative when the transfers filled the space; then no message block is drawn.
  int msg_rows = body - static_cast<int>(top.size() + 1 + devs.size() + 1 + xfers.size());

  std::vector<std::string> out = top;
  out.push_back("");
  out.insert(out.end(), devs.begin(), devs.end());
  out.push_back("");
  out.insert(out.end(), xfers.begin(), xfers.end());
  if (msg_rows > 0) {
    out.push_back("");
    out.push_back(Paint(c, kBold, "Messages"));
    // Two rows go to the blank line and the header; the newest notices fill the rest.
    size_t n = std::min<size_t>(in.notices.size(), msg_rows > 2 ? msg_rows - 2 : 0);
    for (size_t i = in.notices.size() - n; i < in.notices.size(); ++i) {
      out.push_back("  " + Fit(in.notices[i], w - 2));
    }
  }
  // Pad or cut the body so that the help and the input line sit on the last two rows.
  const size_t body_rows = static_cast<size_t>(body);
  // Cut or padded to exactly body rows, so the two bottom lines end up last.
  if (out.size() > body_rows) out.resize(body_rows);
  while (out.size() < body_rows) out.push_back("");
  out.insert(out.end(), bottom.begin(), bottom.end());
  // When the real height is under 4, only its last rows (at least one) are kept, so the input line
  // stays visible.
  if (in.height < h) out.erase(out.begin(), out.end() - std::max(in.height, 1));
  return out;
}

}  // namespace tandrel::term
