/*
 * Lets the user edit the receiver settings in one form. The constructor fills the controls from
 * the stored preferences, and nothing is written back until save_form has accepted the input. Two
 * controls depend on others: the hold-time slider takes its range from the bandwidth field, and
 * the list of split amounts follows the chosen kind of split. Setting a control from code sends no
 * event here, so the dependent parts are refreshed by explicit calls. Event handlers do their work
 * inside guarded, and the rules for texts, ranges and checks come from recorder_config.
 */
#include "recorder_config_dialog.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <exception>
#include <initializer_list>
#include <string_view>
#include <variant>

#include "dialog_support.h"
#include "number_text.h"
#include "preferences.h"
#include "recorder_config_form.h"

namespace {

using dialog_support::guarded;
using dialog_support::ui;
using dialog_support::utf8;
using preferences::get_pref;
using preferences::get_pref_bool;
using preferences::get_pref_double;
using preferences::get_pref_int;
using preferences::get_pref_string;

// The longest 32-bit value, -2147483648, takes 11 characters, so the buffer is large enough.
// to_chars writes no terminating NUL; res.ptr marks the end.
std::string int_text(int value) {
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, res.ptr);
}

wxArrayString items_of(std::initializer_list<const char*> items) {
    wxArrayString out;
    for (const char* item : items) out.Add(ui(item));
    return out;
}

wxArrayString items_of(const std::vector<std::string>& items) {
    wxArrayString out;
    for (const auto& item : items) out.Add(ui(item));
    return out;
}

// A bare cast could turn a huge stored number into a believable one: 4294967295 would become -1,
// which lies inside the attenuator range. Limited to INT_MAX first, it ends up at the top of the
// slider instead.
int slider_value(int64_t stored) {
    // The slider clamps into its range; only the int conversion needs a guard.
    if (stored > INT_MAX) return INT_MAX;
    if (stored < INT_MIN) return INT_MIN;
    return static_cast<int>(stored);
}

// The selected text; without a selection the stored text (or, when that is
// empty, the built-in default), so that no setting is stored empty.
std::string choice_text(const wxChoice* choice, const char* module, const std::string& key) {
    // Nothing is selected when the stored text was not among the items as the choice was filled,
    // or when the list is empty.
    const int selection = choice->GetSelection();
    if (selection != wxNOT_FOUND) return utf8(choice->GetString(static_cast<unsigned>(selection)));
    std::string stored = get_pref_string(module, key);
    if (stored.empty()) stored = preferences::Defaults()[module][key].get<std::string>();
    return stored;
}

}  // namespace

int RecorderConfigDialog::_tenths(double value) { return recorder_config::tenths(value); }

// Builds the boxes from top to bottom and fills each control as it is created. The order matters
// where a helper reads controls: _update_autoatt_time_text needs the hold-time slider and its text
// field, and update_file_split needs both split choices.
RecorderConfigDialog::RecorderConfigDialog(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, ui("SDR Configuration"), wxDefaultPosition, wxSize(520, 830),
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
    // The boxes scroll where the screen is too small for them; the button row
    // stays below them, in view.
    const dialog_support::ScrolledLayout layout = dialog_support::scrolled_layout(this);
    wxWindow* panel = layout.content;
    wxBoxSizer* main = layout.boxes;

    auto box_sizer = [panel](const char* label) {
        return new wxStaticBoxSizer(new wxStaticBox(panel, wxID_ANY, ui(label)), wxVERTICAL);
    };
    auto label = [panel](const char* text) { return new wxStaticText(panel, wxID_ANY, ui(text)); };
    // Read-only, because the slider beside it holds the value; save_form reads the slider and not
    // this text.
    auto read_out = [panel] {
        return new wxTextCtrl(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(50, -1), wxTE_READONLY);
    };
    auto choice = [panel](const wxArrayString& items, const std::string& selected) {
        auto* c = new wxChoice(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, items);
        // A stored text that is not in the list leaves the choice without a selection. choice_text
        // then returns the stored text on saving, so an unknown setting is not replaced by the
        // first item.
        c->SetStringSelection(ui(selected));
        return c;
    };
    const int side = wxLEFT | wxRIGHT | wxBOTTOM | wxEXPAND;

    // ADC settings.
    auto* adc_box = box_sizer("ADC Settings");
    auto* adc_grid = new wxFlexGridSizer(0, 2, 8, 10);
    adc_grid->AddGrowableCol(1, 1);
    const auto recent = recorder_config::recent_items(get_pref("adc", "center_freq_lru"));
    cb_center_freq = new wxComboBox(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, items_of(recent),
                                    wxCB_DROPDOWN);
    auto center_text = recorder_config::number_text(get_pref("adc", "center_freq_mhz"));
    // Without a text from number_text, the preference read as a double is written out, so
    // center_text holds a value when it is dereferenced below.
    if (!center_text) center_text = numtext::repr(get_pref_double("adc", "center_freq_mhz"));
    cb_center_freq->ChangeValue(ui(*center_text));
    wxComboBox* center = cb_center_freq;
    // Both calls wait for the event loop and run in the order they were posted. The selection has
    // to come second, since moving the insertion point would drop it. They are posted to the
    // control itself and therefore vanish with it if it is destroyed first.
    center->CallAfter([center] { center->SetInsertionPoint(0); });
    center->CallAfter([center] { center->SetSelection(0L, -1L); });
    const wxArrayString bandwidths = items_of(
        {"1.1", "1.2", "1.3", "1.5", "2.0", "2.5", "3.0", "4.0", "5.0", "10.0", "20.0", "30.0", "40.0", "50.0"});
    cb_bandwidth =
        new wxComboBox(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, bandwidths, wxCB_DROPDOWN);
    cb_bandwidth->ChangeValue(ui(recorder_config::one_decimal(get_pref_double("adc", "bandwidth_mhz"))));
    // Bound on the field because focus events do not travel up to the dialog. Typed text is dealt
    // with when the focus leaves, not at each key press.
    cb_bandwidth->Bind(wxEVT_KILL_FOCUS, &RecorderConfigDialog::on_combo_cb_bandwidth_focus_lost, this);
    // An item picked from the list takes effect on the hold-time range at once, without waiting
    // for the focus to leave.
    cb_bandwidth->Bind(wxEVT_COMBOBOX, [this](wxCommandEvent&) {
        guarded("Updating the hold-time range", [this] { _update_autoatt_time_range(); });
    });
    adc_grid->Add(label("Center frequency (MHz)"), 0, wxALIGN_CENTER_VERTICAL);
    adc_grid->Add(cb_center_freq, 1, wxEXPAND);
    adc_grid->Add(label("Bandwidth (MHz)"), 0, wxALIGN_CENTER_VERTICAL);
    adc_grid->Add(cb_bandwidth, 1, wxEXPAND);
    chk_gps = new wxCheckBox(panel, wxID_ANY, ui("GPS-based frequency control"));
    chk_gps->SetValue(get_pref_bool("adc", "gps_freq_control"));
    adc_grid->Add(chk_gps, 0, wxALIGN_CENTER_VERTICAL);
    wait_gps = new wxCheckBox(panel, wxID_ANY, ui("Postpone recording until GPS locked"));
    wait_gps->SetValue(get_pref_bool("adc", "wait_gps_lock"));
    adc_grid->Add(wait_gps, 0, wxALIGN_CENTER_VERTICAL);
    adc_grid->Add(0, 0);
    adc_box->Add(adc_grid, 1, wxALL | wxEXPAND, 10);
    main->Add(adc_box, 0, wxALL | wxEXPAND, 10);

    // Signal source.
    auto* source_box = box_sizer("Signal Source Selection");
    choice_source = choice(items_of({"HF1", "HF2", "VHF", "HF1+2"}), get_pref_string("input", "signal_source"));
    source_box->Add(choice_source, 0, wxALL | wxEXPAND, 10);
    main->Add(source_box, 0, side, 10);

    // Attenuators, automatic attenuation and the VHF preamp.
    auto* input_box = box_sizer("Input Configuration");
    auto* atten_grid = new wxFlexGridSizer(3, 3, 8, 8);
    atten_grid->AddGrowableCol(1, 1);
    // Adds one full row of the three-column grid: label, slider and read-out. Only the slider is
    // returned, since saving needs nothing else; the read-out is reached through the slider's own
    // handler.
    auto attenuator = [&](const char* text, const char* key) {
        atten_grid->Add(label(text), 0, wxALIGN_CENTER_VERTICAL);
        auto* slider = new wxSlider(panel, wxID_ANY, slider_value(get_pref_int("input", key)), -7, 28);
        wxTextCtrl* txt = read_out();
        // Taken from the slider and not from the preference, so the text shows the value after
        // clamping: a stored 40 reads 28.
        txt->ChangeValue(ui(int_text(slider->GetValue())));
        // The handler outlives this constructor, so it holds a copy of the pointer and no
        // reference to the local variable.
        slider->Bind(wxEVT_SLIDER, [txt](wxCommandEvent& event) {
            guarded("Showing the attenuation", [&] { txt->ChangeValue(ui(int_text(event.GetInt()))); });
        });
        atten_grid->Add(slider, 1, wxEXPAND);
        atten_grid->Add(txt, 0, wxALIGN_CENTER_VERTICAL);
        return slider;
    };
    slider_hf1 = attenuator("Attenuation HF1 (dB)", "atten_hf1");
    slider_hf2 = attenuator("Attenuation HF2 (dB)", "atten_hf2");
    slider_vhf = attenuator("Attenuation VHF (dB)", "atten_vhf");
    input_box->Add(atten_grid, 0, wxALL | wxEXPAND, 5);
    // Created before the automatic attenuation controls but placed below them: the order of
    // creation sets the Tab order, the sizer sets the position.
    chk_preamp = new wxCheckBox(panel, wxID_ANY, ui("VHF Preamp"));
    chk_preamp->SetValue(get_pref_bool("input", "vhf_preamp"));

    auto* autoatt_grid = new wxFlexGridSizer(3, 3, 8, 8);
    autoatt_grid->AddGrowableCol(1, 1);
    autoatt_grid->Add(label("Automatic attenuation trigger threshold"), 0, wxALIGN_CENTER_VERTICAL);
    choice_autoadd_threshold = choice(items_of({"Disabled", "-6dB", "-12dB", "-18dB", "-24dB", "-30dB"}),
                                      get_pref_string("input", "autoatt_threshold"));
    autoatt_grid->Add(choice_autoadd_threshold, 1, wxALIGN_CENTER_VERTICAL | wxEXPAND);
    // The threshold has no read-out; the spacer fills the third cell so that the next label starts
    // a new row.
    autoatt_grid->Add(1, 1);

    autoatt_grid->Add(label("Automatic attenuation hold time (ms)"), 0, wxALIGN_CENTER_VERTICAL);
    // The range comes from the stored bandwidth here, as the form has only just been filled. Later
    // changes go through _update_autoatt_time_range, which uses the text in the bandwidth field.
    const auto hold = recorder_config::hold_time_slider(get_pref_double("adc", "bandwidth_mhz"),
                                                        get_pref_double("input", "autoatt_time_ms"));
    slider_autoatt_time = new wxSlider(panel, wxID_ANY, hold.position, hold.minimum, hold.maximum);
    txt_autoatt_time = read_out();
    slider_autoatt_time->Bind(wxEVT_SLIDER, [this](wxCommandEvent&) {
        guarded("Showing the hold time", [this] { _update_autoatt_time_text(); });
    });
    // Creating the slider sends no event, so the first text is set by hand. Slider and read-out
    // must both exist by now.
    _update_autoatt_time_text();
    autoatt_grid->Add(slider_autoatt_time, 1, wxEXPAND);
    autoatt_grid->Add(txt_autoatt_time, 0, wxALIGN_CENTER_VERTICAL);

    autoatt_grid->Add(label("Automatic attenuation correction factor (dB)"), 0, wxALIGN_CENTER_VERTICAL);
    const auto correction = recorder_config::correction_slider(get_pref_double("input", "autoatt_correction_db"));
    slider_autoatt_correction =
        new wxSlider(panel, wxID_ANY, correction.slider.position, correction.slider.minimum, correction.slider.maximum);
    // A local variable is enough, as only the handler below writes to it later. The hold-time
    // read-out is a member because a change of bandwidth rewrites it too.
    wxTextCtrl* txt_autoatt_correction = read_out();
    txt_autoatt_correction->ChangeValue(ui(correction.text));
    // Positions count tenths of a dB: position 15 stands for 1.5.
    slider_autoatt_correction->Bind(wxEVT_SLIDER, [txt_autoatt_correction](wxCommandEvent& event) {
        guarded("Showing the correction",
                [&] { txt_autoatt_correction->ChangeValue(ui(recorder_config::one_decimal(event.GetInt() / 10.0))); });
    });
    autoatt_grid->Add(slider_autoatt_correction, 1, wxEXPAND);
    autoatt_grid->Add(txt_autoatt_correction, 0, wxALIGN_CENTER_VERTICAL);
    input_box->Add(autoatt_grid, 0, wxALL | wxEXPAND, 5);
    input_box->Add(chk_preamp, 0, wxALL, 5);
    main->Add(input_box, 0, side, 10);

    // Antenna power control (the box carries the same label as the one above).
    auto* antenna_box = box_sizer("Input Configuration");
    auto* antenna_grid = new wxFlexGridSizer(0, 3, 5, 10);
    antenna_grid->AddGrowableCol(1, 1);
    // Fills two cells of a three-column row. The caller adds the third one, which is a spacer
    // after HF1 and HF2.
    auto antenna = [&](const char* text, const char* key, const wxArrayString& items) {
        antenna_grid->Add(label(text), 0, wxALIGN_CENTER_VERTICAL);
        wxChoice* c = choice(items, get_pref_string("input", key));
        antenna_grid->Add(c, 1, wxEXPAND);
        return c;
    };
    choice_ant_hf1 = antenna("Antenna Control HF1", "antenna_hf1", items_of({"OFF", "+12V"}));
    antenna_grid->Add(1, 1);
    choice_ant_hf2 = antenna("Antenna Control HF2", "antenna_hf2", items_of({"OFF", "+12V"}));
    antenna_grid->Add(1, 1);
    choice_ant_vhf = antenna("Antenna Control VHF", "antenna_vhf", items_of({"OFF", "KTA7", "+12V"}));
    // The last cell of the third row. Its sixty blanks give the third column a width of its own,
    // which keeps the growing middle column from taking all the space.
    antenna_grid->Add(label(std::string(60, ' ').c_str()), 0, wxALIGN_CENTER_VERTICAL);
    antenna_box->Add(antenna_grid, 0, wxALL | wxEXPAND, 5);
    main->Add(antenna_box, 0, side, 10);

    // Output settings.
    auto* output_box = box_sizer("Output Settings");
    auto* output_grid = new wxFlexGridSizer(0, 4, 6, 8);
    output_grid->AddGrowableCol(1, 1);
    output_grid->AddGrowableCol(3, 1);
    // Fills a whole row of the four-column grid, with two spacers after the choice. The file split
    // row below uses all four cells, so its amount stands to the right of its kind.
    auto output_row = [&](const char* text, const wxArrayString& items, const char* module, const char* key) {
        output_grid->Add(label(text), 0, wxALIGN_CENTER_VERTICAL);
        wxChoice* c = choice(items, get_pref_string(module, key));
        output_grid->Add(c, 1, wxEXPAND);
        output_grid->Add(1, 1);
        output_grid->Add(1, 1);
        return c;
    };
    choice_data_width = output_row("Data width", items_of({"16-bit", "24-bit"}), "adc", "data_width");
    choice_file_format = output_row("Format", items_of({"Linrad", "Winrad"}), "path", "file_format");
    output_grid->Add(label("File Split"), 0, wxALIGN_CENTER_VERTICAL);
    choice_file_split = new wxChoice(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                     items_of({"No split", "Split by size (Gigabytes)", "Split by time (Minutes)"}));
    // The event is captured by reference, which is enough because it is used only while this
    // handler runs.
    choice_file_split->Bind(wxEVT_CHOICE, [this](wxCommandEvent& event) {
        guarded("Showing the split amounts", [this, &event] { update_file_split(&event); });
    });
    // Selecting from code does not trigger the handler above; the call at the end of the
    // constructor fills the amounts for this kind.
    choice_file_split->SetStringSelection(ui(get_pref_string("path", "file_split")));
    output_grid->Add(choice_file_split, 1, wxEXPAND);
    output_grid->Add(label("Amount"), 0, wxALIGN_CENTER_VERTICAL);
    // Stays empty until update_file_split adds the items that belong to the selected kind.
    choice_file_split_amount = new wxChoice(panel, wxID_ANY);
    output_grid->Add(choice_file_split_amount, 1, wxEXPAND);
    output_box->Add(output_grid, 1, wxALL | wxEXPAND, 10);
    main->Add(output_box, 0, side, 10);

    dialog_support::add_save_cancel_row(layout.panel, layout.main);
    // GTK's controls are taller than those the size was made for: the dialog
    // grows to show them, within the work area.
    dialog_support::finish_layout(this, layout, GetSize());
    // Handlers added with Bind run before the dialog's own event table. on_save therefore gets the
    // button first, ahead of the default handling of wxID_OK, which would close the dialog with
    // nothing stored.
    Bind(wxEVT_BUTTON, &RecorderConfigDialog::on_save, this, wxID_OK);

    update_file_split();
}

RecorderConfigDialog::~RecorderConfigDialog() {
    // The toolkit takes the focus from the bandwidth field while it tears the
    // window down, after this part of the dialog is gone: the focus handler
    // must not run then.
    cb_bandwidth->Unbind(wxEVT_KILL_FOCUS, &RecorderConfigDialog::on_combo_cb_bandwidth_focus_lost, this);
}

// The slider counts tenths of a millisecond: position 125 stands for 12.5 ms.
void RecorderConfigDialog::_update_autoatt_time_text() {
    txt_autoatt_time->ChangeValue(ui(recorder_config::one_decimal(slider_autoatt_time->GetValue() / 10.0)));
}

// The event is not used; the selection is read from the control, so the constructor can call this
// without one.
void RecorderConfigDialog::update_file_split(wxCommandEvent*) {
    const int selection = choice_file_split->GetSelection();
    const std::string kind =
        selection == wxNOT_FOUND ? std::string() : utf8(choice_file_split->GetString(static_cast<unsigned>(selection)));
    // Cleared before the kind is looked at, so a kind without amounts leaves no items of the
    // previous kind behind.
    choice_file_split_amount->Clear();
    const auto amounts = recorder_config::split_amounts(kind);
    // An unset value leaves the control enabled or disabled as it was.
    if (amounts.enable) choice_file_split_amount->Enable(*amounts.enable);
    if (amounts.items.empty()) return;
    choice_file_split_amount->Append(items_of(amounts.items));
    // Each change of kind selects the stored amount for the new kind. An amount picked but not
    // saved is lost when the user switches to another kind and back.
    choice_file_split_amount->SetStringSelection(ui(get_pref_string("path", amounts.amount_key)));
}

// Works from what the controls hold now, not from the preferences, so an unsaved bandwidth already
// limits the hold time. The bandwidth field may still hold raw typed text when this is called.
void RecorderConfigDialog::_update_autoatt_time_range() {
    const recorder_config::SliderSetting current{slider_autoatt_time->GetMin(), slider_autoatt_time->GetMax(),
                                                 slider_autoatt_time->GetValue()};
    const auto next = recorder_config::hold_time_range(current, utf8(cb_bandwidth->GetValue()));
    // The maximum goes first: a slider cuts a value to its current range, so a position above the
    // old maximum would be lost if it were set earlier.
    slider_autoatt_time->SetMax(next.maximum);
    slider_autoatt_time->SetValue(next.position);
    // SetMax and SetValue send no slider event, so the read-out would otherwise keep the old time.
    _update_autoatt_time_text();
}

void RecorderConfigDialog::on_combo_cb_bandwidth_focus_lost(wxFocusEvent& event) {
    guarded("Checking the bandwidth", [this] {
        // The rewritten text must be in the field before the range is updated, because
        // _update_autoatt_time_range reads the bandwidth from there.
        const std::string text = recorder_config::normalised_bandwidth(utf8(cb_bandwidth->GetValue()),
                                                                       get_pref_double("adc", "bandwidth_mhz"));
        cb_bandwidth->ChangeValue(ui(text));
        _update_autoatt_time_range();
    });
    // Passes the event on, as the native control needs it for its own focus handling.
    event.Skip();
}

void RecorderConfigDialog::show_error_message(const std::string& title, const std::string& message) {
    wxMessageDialog box(this, ui(message), ui(title), wxOK | wxICON_ERROR);
    box.ShowModal();
}

void RecorderConfigDialog::on_save(wxCommandEvent&) {
    // The event is not passed on: the dialog ends only through save_form.
    guarded("Saving the SDR configuration", [this] { save_form(); });
}

// Checks first, then collects, stores and closes. Each refusal shows its message and returns
// before store_settings, so the preferences stay unchanged and the dialog remains open with the
// user's input.
void RecorderConfigDialog::save_form() {
    using namespace recorder_config;
    const auto numbers = check_numbers(utf8(cb_center_freq->GetValue()), utf8(cb_bandwidth->GetValue()));
    if (const auto* refusal = std::get_if<Refusal>(&numbers)) {
        show_error_message(refusal->title, refusal->message);
        return;
    }
    // The clamp stays visible even when a later check refuses the form.
    _update_autoatt_time_range();

    FormValues form;
    form.file_format = choice_text(choice_file_format, "path", "file_format");
    form.data_width = choice_text(choice_data_width, "adc", "data_width");
    form.signal_source = choice_text(choice_source, "input", "signal_source");
    form.autoatt_threshold = choice_text(choice_autoadd_threshold, "input", "autoatt_threshold");
    // Only the four texts above are set at this point. A check of another field added to
    // check_choices would see its default, unless that field is filled in before this call.
    if (auto refusal = check_choices(form)) {
        show_error_message(refusal->title, refusal->message);
        return;
    }
    form.gps_freq_control = chk_gps->GetValue();
    form.wait_gps_lock = wait_gps->GetValue();
    form.atten_hf1 = slider_hf1->GetValue();
    form.atten_hf2 = slider_hf2->GetValue();
    form.atten_vhf = slider_vhf->GetValue();
    // Passed on as a slider position in tenths, not in milliseconds. The range was updated above,
    // so the position already fits the bandwidth being saved.
    form.autoatt_time_position = slider_autoatt_time->GetValue();
    form.autoatt_correction_position = slider_autoatt_correction->GetValue();
    form.vhf_preamp = chk_preamp->GetValue();
    form.antenna_hf1 = choice_text(choice_ant_hf1, "input", "antenna_hf1");
    form.antenna_hf2 = choice_text(choice_ant_hf2, "input", "antenna_hf2");
    form.antenna_vhf = choice_text(choice_ant_vhf, "input", "antenna_vhf");
    form.file_split = choice_text(choice_file_split, "path", "file_split");
    // The key depends on the kind of split, and an empty key means there is no amount to save.
    // Without a selected kind, choice_text supplies the stored or default one, and the amount,
    // whose list is then empty, falls back to its preference in the same way.
    const std::string amount_key = split_amounts(form.file_split).amount_key;
    if (!amount_key.empty()) form.file_split_amount = choice_text(choice_file_split_amount, "path", amount_key);

    // std::get cannot meet a Refusal here, since that case has returned above. The list of recent
    // frequencies is read from the preferences again, as the drop-down holds only display texts.
    store_settings(settings_to_store(form, std::get<AcceptedNumbers>(numbers),
                                     preferences::get_pref_double_list("adc", "center_freq_lru")));
    // Reached only when storing did not throw; after an exception the dialog is not ended with OK.
    EndModal(wxID_OK);
}
