// Reading the main window's status log in tests.
#pragma once

#include <gtest/gtest.h>
#include <wx/textctrl.h>

#include <sstream>
#include <string>
#include <vector>

#include "recording_test_support.h"

namespace mwtest {

using rectest::contains;
using rectest::in_order;
using rectest::Lines;

// The text colour of the given line of the status log.
inline wxColour line_colour(wxTextCtrl* status, long line) {
    wxTextAttr attr;
    EXPECT_TRUE(status->GetStyle(status->XYToPosition(1, line), attr));
    return attr.GetTextColour();
}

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

}  // namespace mwtest
