// RecorderConfigDialog: the modal "SDR Configuration" dialog with the
// receiver and output settings that a recording reads when it starts.
//
// The dialog reads the preferences store when it is built and writes it only
// when "Save Settings" accepts the form; it then ends with wxID_OK. "Cancel",
// Escape and the close box end it with wxID_CANCEL and store nothing. The
// conversions and checks live in recorder_config_form.h; this class wires
// them to the controls.
//
// Typical use (GUI thread):
//   RecorderConfigDialog dialog(main_window);
//   if (dialog.ShowModal() == wxID_OK) refresh_summary();
#pragma once

#include <wx/dialog.h>

#include <string>

class wxCheckBox;
class wxChoice;
class wxComboBox;
class wxCommandEvent;
class wxFocusEvent;
class wxSlider;
class wxTextCtrl;

class RecorderConfigDialog : public wxDialog {
public:
    explicit RecorderConfigDialog(wxWindow* parent);
    ~RecorderConfigDialog() override;

    // Value x 10 rounded to a whole number, an exact half to the even one.
    static int _tenths(double value);

    // Shows the hold-time slider's position / 10 with one decimal.
    void _update_autoatt_time_text();
    // Fills the amount choice for the selected split kind with the stored
    // amount selected, and enables or disables it. event may be null.
    void update_file_split(wxCommandEvent* event = nullptr);

    // Limits the hold-time slider to what the bandwidth text allows; the
    // position is pulled down to the new maximum, never moved up.
    void _update_autoatt_time_range();
    // Rewrites the bandwidth text with one decimal (a text that is not a
    // number becomes the stored bandwidth) and re-limits the hold time.
    void on_combo_cb_bandwidth_focus_lost(wxFocusEvent& event);
    // Checks the form; the first refusal is shown and nothing is stored.
    // Otherwise stores every setting and ends the dialog with wxID_OK.
    void on_save(wxCommandEvent& event);
    // A modal error box parented to this dialog.
    void show_error_message(const std::string& title, const std::string& message);

    // The controls, read by on_save and by the owner's tests.
    wxComboBox* cb_center_freq = nullptr;
    wxComboBox* cb_bandwidth = nullptr;
    wxCheckBox* chk_gps = nullptr;
    wxCheckBox* wait_gps = nullptr;
    wxChoice* choice_source = nullptr;
    wxSlider* slider_hf1 = nullptr;
    wxSlider* slider_hf2 = nullptr;
    wxSlider* slider_vhf = nullptr;
    wxCheckBox* chk_preamp = nullptr;
    wxChoice* choice_autoadd_threshold = nullptr;
    wxSlider* slider_autoatt_time = nullptr;
    wxTextCtrl* txt_autoatt_time = nullptr;
    wxSlider* slider_autoatt_correction = nullptr;
    wxChoice* choice_ant_hf1 = nullptr;
    wxChoice* choice_ant_hf2 = nullptr;
    wxChoice* choice_ant_vhf = nullptr;
    wxChoice* choice_data_width = nullptr;
    wxChoice* choice_file_format = nullptr;
    wxChoice* choice_file_split = nullptr;
    wxChoice* choice_file_split_amount = nullptr;

private:
    void save_form();
};
