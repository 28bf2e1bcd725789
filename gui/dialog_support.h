// What the settings dialogs share: their guarded event handlers and their
// "Save Settings" / "Cancel" row.
#pragma once

#include <wx/button.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/string.h>

#include <exception>

namespace dialog_support {

// Runs the body of an event handler so that nothing it throws leaves the
// handler: a failure is logged through wxLog (an error box in the program)
// and the dialog goes on.
template <class F>
void guarded(const char* what, F&& body) noexcept {
  try {
    try {
      body();
    } catch (const std::exception& e) {
      wxLogError("%s failed: %s", wxString::FromUTF8(what), wxString::FromUTF8(e.what()));
    } catch (...) {
      wxLogError("%s failed.", wxString::FromUTF8(what));
    }
  } catch (...) {
    // Logging itself failed: nothing more can be told.
  }
}

// Adds the button row ("Save Settings" with wxID_OK, "Cancel" with
// wxID_CANCEL, in the platform's order) at the bottom right of main;
// returns the Save button.
inline wxButton* add_save_cancel_row(wxWindow* panel, wxSizer* main) {
  auto* buttons = new wxStdDialogButtonSizer();
  auto* save = new wxButton(panel, wxID_OK, wxString::FromUTF8("Save Settings"));
  buttons->AddButton(save);
  buttons->AddButton(new wxButton(panel, wxID_CANCEL, wxString::FromUTF8("Cancel")));
  buttons->Realize();
  main->Add(buttons, 0, wxALL | wxALIGN_RIGHT, 10);
  return save;
}

}  // namespace dialog_support
