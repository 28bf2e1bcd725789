// Main window: dialog launchers, Help menu commands and folder browsing.
#include <wx/app.h>
#include <wx/dirdlg.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>

#include <optional>
#include <string>

#include "advanced_config_dialog.h"
#include "diagnostic_options_dialog.h"
#include "dialog_support.h"
#include "help_commands.h"
#include "main_window.h"
#include "path_chooser.h"
#include "program_version.h"
#include "recorder_config_dialog.h"

namespace {

using dialog_support::ui;

// A failure of a Help command, told in a modal error box.
void tell_failure(wxWindow* parent, const std::optional<std::string>& error) {
    // An empty optional means success, so callers pass a command's result straight in without
    // testing it.
    if (!error) return;
    wxMessageDialog box(parent, ui(*error), ui("Error"), wxOK | wxICON_ERROR);
    box.ShowModal();
}

}  // namespace

void TQV650RecorderDialog::on_config_settings() {
    RecorderConfigDialog dialog(this);
    // Any result other than OK leaves the summary line as it was.
    if (dialog.ShowModal() == wxID_OK) update_current_configuration();
}

void TQV650RecorderDialog::on_advanced_config() {
    AdvancedConfigDialog dialog(this);
    if (dialog.ShowModal() == wxID_OK) update_current_configuration();
}

void TQV650RecorderDialog::on_diag_options() {
    // The result is ignored: the configuration summary is not rebuilt after this dialog, even on
    // OK.
    DiagOptionDialog dialog(this);
    dialog.ShowModal();
}

void TQV650RecorderDialog::open_help_target(const std::string& target) {
    // The opener's failure arrives on the reaper's thread: the box is shown
    // from the GUI loop, while the window is still there.
    auto later = [this, gone = gone_](const std::string& text) {
        // The lambda holds its own share of the flag, so the flag can be read even after the
        // window is destroyed; `this` must not be touched before that test.
        if (gone->load() || wxTheApp == nullptr) return;
        wxTheApp->CallAfter([this, gone, text] {
            // Tested again because the window may have gone between the queuing of this call and
            // its run.
            if (gone->load()) return;
            // Capturing text by reference is enough here, since run_guarded() calls the function
            // before it returns.
            run_guarded("Help", [this, &text] { tell_failure(this, text); });
        });
    };
    // A failure known at once comes back as the return value and is shown here; only later ones go
    // through the callback.
    tell_failure(this, help_commands::open_target(target, later));
}

void TQV650RecorderDialog::on_manual() { open_help_target(help_commands::resource_path(help_commands::MANUAL_FILE)); }

void TQV650RecorderDialog::on_startmenu() { tell_failure(this, help_commands::install_desktop_entry()); }

void TQV650RecorderDialog::on_licenses() {
    open_help_target(help_commands::resource_path(help_commands::LICENSE_FILE));
}

void TQV650RecorderDialog::on_hp() { open_help_target(help_commands::homepage_target()); }

void TQV650RecorderDialog::on_about() {
    wxMessageDialog box(this, ui(help_commands::about_text(program_version::program_version())),
                        ui("About TQV650 Recorder"), wxOK | wxICON_WARNING);
    box.ShowModal();
}

void TQV650RecorderDialog::on_browse_dir() {
    wxDirDialog chooser(this, ui("Select directory"), destination_path_ctrl->GetValue(), wxDD_DEFAULT_STYLE);
    // Without a chosen path the folder already in the field stays.
    if (std::optional<wxString> path = path_chooser::run(chooser)) destination_path_ctrl->SetValue(*path);
}
