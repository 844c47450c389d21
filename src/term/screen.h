// The interactive screen, drawn as a whole from the view: devices, transfers with progress
// bars, recent messages, the command help and the input line. Pure; the session's thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "term/view.h"

namespace tandrel::term {

struct ScreenInput {
  const View* view = nullptr;
  int64_t now_ms = 0;
  std::vector<std::string> notices;  // oldest first, already in display form
  std::string prompt;                // "> " or a question
  std::string input;                 // what the user has typed so far
  int width = 80, height = 24;
  bool color = true;
};

// Exactly `height` rows, none wider than `width` columns (SGR codes aside); the input line
// is the last. *cursor_col receives the 1-based column of the cursor on it.
std::vector<std::string> RenderScreen(const ScreenInput& in, int* cursor_col);

// One-line texts shared by the screen and the line mode.
std::string DeviceLabel(const View& view, const std::string& did);
std::string TransferSummary(const View& view, const TransferView& t);  // "→ Laptop photos …"
std::string StateText(const View& view, const TransferView& t, int64_t now_ms);
// "52% 3.1M of 6M 1.5M/s 0:03 left" (with a bar of bar_width when above 0).
std::string ProgressText(const TransferView& t, int bar_width);
std::string TopNames(const TransferView& t, size_t max_width);

}  // namespace tandrel::term
