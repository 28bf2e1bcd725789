// PathSelectDialog: asks for one existing file or folder, the test recording
// against which a task list is tried out. The path is typed or picked through
// the file or folder chooser behind the Browse button; OK is accepted only
// when the trimmed text names something that exists.
//
// Paths are handed in and out as the file system's bytes (they need not be
// valid UTF-8); the field shows them through the toolkit's file-name
// conversion, which gives the same bytes back.
#pragma once

#include <wx/dialog.h>

#include <string>

class wxCommandEvent;
class wxTextCtrl;

class PathSelectDialog : public wxDialog {
public:
    explicit PathSelectDialog(wxWindow* parent, const std::string& test_path = "");

    // The field's text without white space at both ends.
    std::string get_path() const;

    void on_browse(wxCommandEvent& event);
    void select_file(wxCommandEvent& event);
    void select_dir(wxCommandEvent& event);
    void on_ok(wxCommandEvent& event);

    wxTextCtrl* path_ctrl = nullptr;
};
