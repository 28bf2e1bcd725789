/*
 * Builds the settings window from two alike task boxes, fills them from the stored preferences and
 * writes them back on request. The constructor makes each box through one helper, keeps its
 * control pointers in members and binds the buttons; the handlers later read those members. A test
 * run takes the text as it stands in the field, so unsaved edits are tried without touching the
 * preferences. Saving checks the minutes before the first write, so a rejected number leaves every
 * preference as it was.
 */
#include "advanced_config_dialog.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <memory>
#include <vector>

#include "advanced_config_rules.h"
#include "dialog_support.h"
#include "path_select_dialog.h"
#include "preferences.h"
#include "task_runner_dialog.h"

namespace {

using dialog_support::guarded;
using dialog_support::ui;
using dialog_support::utf8;

// One task-list box: the list's text field above its check boxes on the left
// and its Run/Test button on the right.
struct TaskBox {
    wxStaticBoxSizer* box;
    wxTextCtrl* tasks;
    wxCheckBox* sched;
    wxCheckBox* manual;
    wxButton* run;
    wxBoxSizer* right_col;
};

// The controls become children of panel, which deletes them, but the returned sizers belong to no
// window yet: the caller has to add box to the panel's layout, or the controls are never arranged.
// right_col is handed out so that a caller can put more rows under the button. run_flags and
// run_border apply to the button alone, for example the 8 pixel gap that the first box needs above
// its minutes row.
TaskBox make_task_box(wxWindow* panel, const char* label, int run_flags, int run_border) {
    TaskBox b{};
    b.box = new wxStaticBoxSizer(new wxStaticBox(panel, wxID_ANY, ui(label)), wxVERTICAL);
    b.tasks = new wxTextCtrl(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_MULTILINE);
    b.tasks->SetMinSize(wxSize(-1, 100));
    b.box->Add(b.tasks, 1, wxALL | wxEXPAND, 10);
    auto* bottom_row = new wxBoxSizer(wxHORIZONTAL);
    auto* left_col = new wxBoxSizer(wxVERTICAL);
    b.sched = new wxCheckBox(panel, wxID_ANY, ui("Enable for scheduled recordings"));
    b.manual = new wxCheckBox(panel, wxID_ANY, ui("Enable for manual recordings"));
    left_col->Add(b.sched, 0, wxBOTTOM, 5);
    left_col->Add(b.manual, 0);
    bottom_row->Add(left_col, 1, wxLEFT | wxBOTTOM, 10);
    b.right_col = new wxBoxSizer(wxVERTICAL);
    b.run = new wxButton(panel, wxID_ANY, ui("Run/Test Tasks"));
    b.right_col->Add(b.run, 0, run_flags, run_border);
    bottom_row->Add(b.right_col, 0, wxRIGHT | wxBOTTOM, 10);
    b.box->Add(bottom_row, 0, wxEXPAND);
    return b;
}

void fill_task_box(const char* module, wxTextCtrl* tasks, wxCheckBox* sched, wxCheckBox* manual) {
    // ChangeValue, unlike SetValue, sends no text event, so filling the field does not look like
    // typing.
    tasks->ChangeValue(ui(advanced_config::task_list_to_text(preferences::get_pref_string_list(module, "task_list"))));
    sched->SetValue(preferences::get_pref_bool(module, "enable_schedule"));
    manual->SetValue(preferences::get_pref_bool(module, "enable_manual"));
}

// The stored list is what the text parses to, so empty lines in the field are gone when the dialog
// is opened again.
preferences::Value list_value(const wxTextCtrl* tasks) {
    return preferences::Value(advanced_config::text_to_task_list(utf8(tasks->GetValue())));
}

}  // namespace

AdvancedConfigDialog::AdvancedConfigDialog(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, ui("Advanced Configuration"), wxDefaultPosition, wxSize(620, 500),
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
    // The boxes scroll where the screen is too small for them; the button row
    // stays below them, in view.
    const dialog_support::ScrolledLayout layout = dialog_support::scrolled_layout(this);
    wxWindow* panel = layout.content;
    wxBoxSizer* main = layout.boxes;

    TaskBox pre = make_task_box(panel, "Tasks before recording starts", wxALIGN_RIGHT | wxBOTTOM, 8);
    pre_tasks = pre.tasks;
    chk_sched_pre = pre.sched;
    chk_manual_pre = pre.manual;
    btn_run_tasks_pre = pre.run;
    // Only the first box gets this row. Its field is created after that box's controls and before
    // the second box's, and wx moves the Tab key through siblings in creation order.
    auto* right_line = new wxBoxSizer(wxHORIZONTAL);
    right_line->Add(new wxStaticText(panel, wxID_ANY, ui("Minutes before start:")), 0,
                    wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
    minutes_before = new wxTextCtrl(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(60, -1));
    right_line->Add(minutes_before, 0, wxALIGN_CENTER_VERTICAL);
    pre.right_col->Add(right_line, 0, wxALIGN_RIGHT);
    // Both boxes are added with proportion 1, so they share spare height equally when the dialog
    // is enlarged.
    main->Add(pre.box, 1, wxLEFT | wxRIGHT | wxBOTTOM | wxEXPAND, 10);
    btn_run_tasks_pre->Bind(wxEVT_BUTTON, &AdvancedConfigDialog::on_test_tasks_pre, this);

    fill_task_box("tasks_pre", pre_tasks, chk_sched_pre, chk_manual_pre);
    minutes_before->ChangeValue(ui(std::to_string(preferences::get_pref_int("tasks_pre", "time_before_minutes"))));

    TaskBox post = make_task_box(panel, "Tasks after recording ends", wxALIGN_RIGHT, 0);
    post_tasks = post.tasks;
    chk_sched_post = post.sched;
    chk_manual_post = post.manual;
    btn_run_tasks_post = post.run;
#ifdef __WXMAC__
    // macOS would otherwise swap typed quotes and dashes for typographic ones. The word splitter
    // knows only the plain ASCII quotes, so a changed task line would be split differently.
    pre_tasks->OSXDisableAllSmartSubstitutions();
    post_tasks->OSXDisableAllSmartSubstitutions();
    minutes_before->OSXDisableAllSmartSubstitutions();
#endif
    main->Add(post.box, 1, wxLEFT | wxRIGHT | wxBOTTOM | wxEXPAND, 10);
    btn_run_tasks_post->Bind(wxEVT_BUTTON, &AdvancedConfigDialog::on_test_tasks_post, this);

    fill_task_box("tasks_post", post_tasks, chk_sched_post, chk_manual_post);

    wxButton* btn_save = dialog_support::add_save_cancel_row(layout.panel, layout.main);
    dialog_support::finish_layout(this, layout, GetSize());
    btn_save->Bind(wxEVT_BUTTON, &AdvancedConfigDialog::on_save, this);
}

void AdvancedConfigDialog::on_test_tasks_pre(wxCommandEvent&) {
    guarded("Running the tasks", [this] { run_test(pre_tasks); });
}

void AdvancedConfigDialog::on_test_tasks_post(wxCommandEvent&) {
    guarded("Running the tasks", [this] { run_test(post_tasks); });
}

// Both test buttons end here and differ only in the field they pass. The text is read once, so the
// placeholder test and the list given to the runner see the same content.
void AdvancedConfigDialog::run_test(wxTextCtrl* tasks) {
    const std::string text = utf8(tasks->GetValue());
    std::string file_path;
    if (advanced_config::uses_file_placeholder(text)) {
        std::optional<std::string> chosen = query_path();
        // Cancelling the path question calls off the whole test before a runner exists. Without
        // the placeholder nothing is asked and file_path stays empty.
        if (!chosen) return;
        file_path = std::move(*chosen);
    }
    auto* runner = new TaskRunnerDialog(this, advanced_config::text_to_task_list(text), {"test"}, file_path);
    // Destroyed however the modal run ends.
    std::unique_ptr<TaskRunnerDialog, void (*)(TaskRunnerDialog*)> owner(runner,
                                                                         [](TaskRunnerDialog* d) { d->Destroy(); });
    runner->ShowModal();
}

std::optional<std::string> AdvancedConfigDialog::query_path() {
    // Opens with the path confirmed last, so testing the second list after the first offers the
    // same file again. A cancelled question leaves that path unchanged.
    PathSelectDialog dialog(this, last_testpath);
    if (dialog.ShowModal() != wxID_OK) return std::nullopt;
    last_testpath = dialog.get_path();
    return last_testpath;
}

void AdvancedConfigDialog::on_save(wxCommandEvent&) {
    guarded("Saving the settings", [this] {
        // Has to stay ahead of the first set_pref: returning after the error box then stores
        // nothing and keeps the dialog open for a correction.
        const advanced_config::MinutesCheck minutes =
            advanced_config::check_minutes_before(utf8(minutes_before->GetValue()));
        if (minutes.error) {
            show_error_message(minutes.error->title, minutes.error->message);
            return;
        }
        preferences::set_pref("tasks_pre", "task_list", list_value(pre_tasks));
        preferences::set_pref("tasks_pre", "enable_schedule", chk_sched_pre->GetValue());
        preferences::set_pref("tasks_pre", "enable_manual", chk_manual_pre->GetValue());
        // minutes holds a value here, because check_minutes_before fills exactly one of its two
        // members and the error case has returned.
        preferences::set_pref("tasks_pre", "time_before_minutes", *minutes.minutes);
        preferences::set_pref("tasks_post", "task_list", list_value(post_tasks));
        preferences::set_pref("tasks_post", "enable_schedule", chk_sched_post->GetValue());
        preferences::set_pref("tasks_post", "enable_manual", chk_manual_post->GetValue());
        // Reached only after every value is set; an exception from one of the calls above skips
        // it, so the dialog does not report OK for a partial save.
        EndModal(wxID_OK);
    });
}

void AdvancedConfigDialog::show_error_message(const std::string& title, const std::string& message) {
    wxMessageDialog box(this, ui(message), ui(title), wxOK | wxICON_ERROR);
    box.ShowModal();
}
