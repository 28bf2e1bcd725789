// Runs the toolkit's folder and file choosers and reads their answer.
//
// A test answers a chooser without showing it (a modal dialog hook); a native
// chooser that was never shown keeps no path, so the answer's path is read
// through a source that the test can put in place.
#pragma once

#include <wx/dialog.h>
#include <wx/string.h>

#include <functional>
#include <optional>

class wxDirDialog;
class wxFileDialog;

namespace path_chooser {

// Shows the chooser modally; its path when it ended with wxID_OK, nothing
// otherwise.
std::optional<wxString> run(wxDirDialog& chooser);
std::optional<wxString> run(wxFileDialog& chooser);

// Tests only: where the path of a chooser that ended with wxID_OK comes
// from. An empty function puts the chooser's own GetPath back.
void set_path_source(std::function<wxString(wxDialog&)> source);

}  // namespace path_chooser
