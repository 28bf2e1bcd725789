/*
 * Builds a small modal dialog around one text field, which holds the whole state: the choosers
 * write into it, and both the OK check and get_path read it afresh. Browse opens a popup menu
 * whose two items lead to a file chooser or a folder chooser. Text crosses between the toolkit's
 * strings and file system bytes only in the two conversion helpers. OK closes the dialog when
 * check_test_path finds no problem; otherwise a message box appears and the field stays as it was.
 */
#include "path_select_dialog.h"

#include <wx/button.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/strconv.h>
#include <wx/textctrl.h>

#include <optional>

#include "dialog_support.h"
#include "path_chooser.h"
#include "path_select_rules.h"

namespace {

using dialog_support::guarded;
using dialog_support::ui;

wxString from_file_name(const std::string& path) { return wxString(path.c_str(), *wxConvFileName); }

// Text that cannot be converted comes out empty, so the check on OK refuses it as if nothing had
// been entered. The explicit length keeps a NUL byte inside the text, where path_exists can see
// it.
std::string to_file_name(const wxString& text) {
    const wxCharBuffer bytes = text.mb_str(*wxConvFileName);
    return bytes.data() ? std::string(bytes.data(), bytes.length()) : std::string();
}

// Puts the chooser's answer into the field when it ends with OK.
template <class Chooser>
void choose_into(wxTextCtrl* field, Chooser& chooser) {
    // A cancelled chooser gives nothing and leaves the typed text alone.
    if (std::optional<wxString> path = path_chooser::run(chooser)) field->ChangeValue(*path);
}

}  // namespace

PathSelectDialog::PathSelectDialog(wxWindow* parent, const std::string& test_path)
    : wxDialog(parent, wxID_ANY, ui("Select File or Directory with test recording"), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
    auto* panel = new wxPanel(this);
    auto* main = new wxBoxSizer(wxVERTICAL);
    auto* path_row = new wxBoxSizer(wxHORIZONTAL);

    path_row->Add(new wxStaticText(panel, wxID_ANY, ui("Path:")), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
    path_ctrl = new wxTextCtrl(panel, wxID_ANY);
#ifdef __WXMAC__
    path_ctrl->OSXDisableAllSmartSubstitutions();
#endif
    path_row->Add(path_ctrl, 1, wxEXPAND | wxRIGHT, 8);
    path_ctrl->ChangeValue(from_file_name(test_path));
    auto* browse = new wxButton(panel, wxID_ANY, ui("Browse\xE2\x80\xA6"));
    path_row->Add(browse, 0);
    main->Add(path_row, 0, wxALL | wxEXPAND, 10);

    auto* buttons = new wxStdDialogButtonSizer();
    auto* ok = new wxButton(panel, wxID_OK);
    buttons->AddButton(ok);
    buttons->AddButton(new wxButton(panel, wxID_CANCEL));
    buttons->Realize();
    main->Add(buttons, 0, wxALL | wxALIGN_RIGHT, 10);

    panel->SetSizer(main);

    browse->Bind(wxEVT_BUTTON, &PathSelectDialog::on_browse, this);
    // Bound on the button itself, so on_ok runs before the dialog's default OK handling. As on_ok
    // does not skip the event, that default never closes the dialog past the check. Cancel has no
    // handler here and keeps the default.
    ok->Bind(wxEVT_BUTTON, &PathSelectDialog::on_ok, this);

    // 600 pixels wide and as tall as the content needs, within the work area.
    dialog_support::fit_to_work_area(this, wxSize(600, 0), main->GetMinSize(), false);
}

std::string PathSelectDialog::get_path() const { return path_select::trim_path(to_file_name(path_ctrl->GetValue())); }

void PathSelectDialog::on_browse(wxCommandEvent&) {
    guarded("Browsing", [this] {
        wxMenu menu;
        const int file_id = menu.Append(wxID_ANY, ui("Select File\xE2\x80\xA6"))->GetId();
        const int dir_id = menu.Append(wxID_ANY, ui("Select Directory\xE2\x80\xA6"))->GetId();
        Bind(wxEVT_MENU, &PathSelectDialog::select_file, this, file_id);
        Bind(wxEVT_MENU, &PathSelectDialog::select_dir, this, dir_id);
        // Automatic ids come back for later menus: the bindings go with this one.
        struct Unbind {
            PathSelectDialog* self;
            int file_id, dir_id;
            ~Unbind() {
                self->Unbind(wxEVT_MENU, &PathSelectDialog::select_file, self, file_id);
                self->Unbind(wxEVT_MENU, &PathSelectDialog::select_dir, self, dir_id);
            }
        } unbind{this, file_id, dir_id};
        // The handler of the chosen item runs inside this call, so both bindings must last until
        // it returns.
        PopupMenu(&menu);
    });
}

void PathSelectDialog::select_file(wxCommandEvent&) {
    guarded("Choosing a file", [this] {
        wxFileDialog chooser(this, ui("Select file"), wxEmptyString, wxEmptyString, wxFileSelectorDefaultWildcardStr,
                             wxFD_OPEN | wxFD_FILE_MUST_EXIST);
        choose_into(path_ctrl, chooser);
    });
}

void PathSelectDialog::select_dir(wxCommandEvent&) {
    guarded("Choosing a folder", [this] {
        wxDirDialog chooser(this, ui("Select directory"), wxEmptyString, wxDD_DEFAULT_STYLE);
        choose_into(path_ctrl, chooser);
    });
}

void PathSelectDialog::on_ok(wxCommandEvent&) {
    guarded("Checking the path", [this] {
        // The check trims the text itself, in the same way as get_path, so the caller receives the
        // very path that was checked here. Returning without EndModal keeps the dialog open for a
        // correction.
        if (auto problem = path_select::check_test_path(to_file_name(path_ctrl->GetValue()))) {
            wxMessageBox(ui(problem->message), ui(problem->caption), wxOK | wxICON_ERROR);
            return;
        }
        EndModal(wxID_OK);
    });
}
