// AdvancedConfigDialog: the task lists run before and after a recording,
// their enable flags and the minutes before a scheduled start at which the
// first list runs. "Save Settings" checks the minutes and stores everything
// in the preferences in memory; either list can be test-run from the text in
// the dialog (condition "test"), asking first for a test file or folder when
// the text uses "%f%".
#pragma once

#include <wx/dialog.h>

#include <optional>
#include <string>

class wxButton;
class wxCheckBox;
class wxCommandEvent;
class wxTextCtrl;

class AdvancedConfigDialog : public wxDialog {
public:
    explicit AdvancedConfigDialog(wxWindow* parent);

    void on_test_tasks_pre(wxCommandEvent& event);
    void on_test_tasks_post(wxCommandEvent& event);
    // Asks for the test path (file-system bytes); nothing when cancelled.
    std::optional<std::string> query_path();
    void on_save(wxCommandEvent& event);
    void show_error_message(const std::string& title, const std::string& message);

    // The path confirmed last while this dialog is open (both lists).
    std::string last_testpath;

    wxTextCtrl* pre_tasks = nullptr;
    wxCheckBox* chk_sched_pre = nullptr;
    wxCheckBox* chk_manual_pre = nullptr;
    wxButton* btn_run_tasks_pre = nullptr;
    wxTextCtrl* minutes_before = nullptr;
    wxTextCtrl* post_tasks = nullptr;
    wxCheckBox* chk_sched_post = nullptr;
    wxCheckBox* chk_manual_post = nullptr;
    wxButton* btn_run_tasks_post = nullptr;

private:
    void run_test(wxTextCtrl* tasks);
};
