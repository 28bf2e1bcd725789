// What the program's windows share: text between UTF-8 and the toolkit,
// guarded event handlers, calls handed to the GUI thread while a window is
// still there, and the settings dialogs' "Save Settings" / "Cancel" row.
#pragma once

#include <wx/app.h>
#include <wx/button.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/string.h>

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace dialog_support {

// UTF-8 text as the toolkit's string: built from UTF-8 explicitly, never
// through the C locale, which would garble texts such as "°C". Text that is
// not UTF-8 gives an empty string.
inline wxString ui(std::string_view text) { return wxString::FromUTF8(text.data(), text.size()); }

// The toolkit's string as UTF-8 text.
inline std::string utf8(const wxString& text) { return text.utf8_string(); }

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

// Runs func later on the GUI thread, as a handler guarded as above, unless
// *alive has turned false by then; nothing is posted when it already has.
// Callable from any thread. `alive` belongs to state shared with the window
// (an aliasing shared_ptr into it), so the call keeps that state while it
// waits.
template <class F>
void post_if_alive(std::shared_ptr<const std::atomic<bool>> alive, const char* what, F&& func) {
  if (!alive->load() || wxTheApp == nullptr) return;
  wxTheApp->CallAfter([alive = std::move(alive), what, func = std::forward<F>(func)]() mutable {
    if (!alive->load()) return;
    guarded(what, func);
  });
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
