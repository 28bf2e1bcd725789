// Reading the main window's status log in tests.
#pragma once

#include <wx/textctrl.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace mwtest {

using Lines = std::vector<std::string>;

// The log's messages without their "[HH:MM:SS UTC] " stamps.
inline Lines messages(wxTextCtrl* status) {
  Lines lines;
  std::istringstream in(status->GetValue().utf8_string());
  for (std::string line; std::getline(in, line);) {
    const auto end = line.find("] ");
    lines.push_back(end == std::string::npos ? line : line.substr(end + 2));
  }
  return lines;
}

inline bool contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Whether `wanted` appear in `lines` in this order (others may lie between).
inline bool in_order(const Lines& lines, const Lines& wanted) {
  auto it = lines.begin();
  for (const auto& w : wanted) {
    it = std::find(it, lines.end(), w);
    if (it == lines.end()) return false;
    ++it;
  }
  return true;
}

}  // namespace mwtest
