// DiagOptionDialog: the recorder's one diagnostic option, whether the status
// log reports the ADC overflow percentages every five minutes during a
// recording (preferences "diag" / "show_overflow_count"). "Save Settings"
// stores it in memory; the main window reads it when a recording starts.
#pragma once

#include <wx/dialog.h>

class wxCheckBox;
class wxCommandEvent;

class DiagOptionDialog : public wxDialog {
public:
    explicit DiagOptionDialog(wxWindow* parent);

    void on_save(wxCommandEvent& event);

    wxCheckBox* chk_show_overflow = nullptr;
};
