/*
 * A modal dialog around one checkbox: the constructor fills it from the stored preference, and
 * on_save writes it back and closes the dialog. Cancel has no handler here, so wxDialog's default
 * closes it and the preference stays untouched.
 */
#include "diagnostic_options_dialog.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbox.h>

#include "dialog_support.h"
#include "preferences.h"

DiagOptionDialog::DiagOptionDialog(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, dialog_support::ui("Diagnostic Options"), wxDefaultPosition, wxSize(620, 180),
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
    auto* panel = new wxPanel(this);
    auto* main = new wxBoxSizer(wxVERTICAL);
    auto* box =
        new wxStaticBoxSizer(new wxStaticBox(panel, wxID_ANY, dialog_support::ui("Diagnostic Options")), wxVERTICAL);
    chk_show_overflow = new wxCheckBox(panel, wxID_ANY, dialog_support::ui("Show Overflow Count"));
    box->Add(chk_show_overflow, 1, wxALL | wxEXPAND, 10);
    main->Add(box, 1, wxLEFT | wxRIGHT | wxBOTTOM | wxEXPAND, 10);
    chk_show_overflow->SetValue(preferences::get_pref_bool("diag", "show_overflow_count"));

    wxButton* save = dialog_support::add_save_cancel_row(panel, main);
    panel->SetSizer(main);
    // on_save does not skip the event, so wxDialog's own handling of wxID_OK never runs and the
    // handler must end the dialog itself.
    save->Bind(wxEVT_BUTTON, &DiagOptionDialog::on_save, this);
}

void DiagOptionDialog::on_save(wxCommandEvent&) {
    dialog_support::guarded("Saving the settings", [this] {
        // If this throws, EndModal is not reached: guarded logs the failure and the dialog stays
        // open.
        preferences::set_pref("diag", "show_overflow_count", chk_show_overflow->GetValue());
        EndModal(wxID_OK);
    });
}
