// Helpers for tests that drive modal dialogs under Xvfb.
//
// ModalAnswers answers the toolkit's message boxes and the native file and
// folder choosers while it exists (recording what they showed; a chooser's
// answer reaches the program through path_chooser's path source) and lets
// every other modal dialog show for real, so that a test can act on it from
// a guitest::every() ticker.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/menu.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/strconv.h>
#include <wx/toplevel.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "gui_harness.h"
#include "path_chooser.h"

namespace dialogtest {

inline std::string utf8(const wxString& s) { return std::string(s.utf8_str()); }

// A file-system path as the toolkit's file-name conversion shows it.
inline wxString file_name_text(const std::string& path) { return wxString(path.c_str(), *wxConvFileName); }

class ModalAnswers : public wxModalDialogHook {
public:
    struct Box {
        std::string caption;
        std::string message;
        long style = 0;
        bool operator==(const Box&) const = default;
    };
    struct Chooser {
        std::string kind;     // "dir" or "file"
        std::string message;  // the chooser's title
        std::string initial;  // its path before the answer
        long style = 0;
    };
    struct Answer {
        wxString path;
        int id = wxID_OK;
    };

    ModalAnswers() {
        Register();
        path_chooser::set_path_source([this](wxDialog&) { return last_path_; });
    }
    ~ModalAnswers() override {
        path_chooser::set_path_source({});
        Unregister();
    }
    ModalAnswers(const ModalAnswers&) = delete;
    ModalAnswers& operator=(const ModalAnswers&) = delete;

    // The next folder / file chooser ends with id, its path set to path.
    void answer_dir(const wxString& path, int id = wxID_OK) { dir_answers_.push_back({path, id}); }
    void answer_file(const wxString& path, int id = wxID_OK) { file_answers_.push_back({path, id}); }
    // Message boxes end with this id (default OK).
    int box_answer = wxID_OK;

    std::vector<Box> boxes;
    std::vector<Chooser> choosers;

protected:
    int Enter(wxDialog* dialog) override {
        if (auto* box = dynamic_cast<wxMessageDialog*>(dialog)) {
            boxes.push_back({utf8(box->GetCaption()), utf8(box->GetMessage()), box->GetMessageDialogStyle()});
            return box_answer;
        }
        if (auto* dir = dynamic_cast<wxDirDialog*>(dialog)) {
            choosers.push_back({"dir", utf8(dir->GetMessage()), utf8(dir->GetPath()), dir->GetWindowStyle()});
            return answer(dir_answers_);
        }
        if (auto* file = dynamic_cast<wxFileDialog*>(dialog)) {
            choosers.push_back({"file", utf8(file->GetMessage()), utf8(file->GetPath()), file->GetWindowStyle()});
            return answer(file_answers_);
        }
        return wxID_NONE;  // shown for real
    }
    void Exit(wxDialog*) override {}

private:
    int answer(std::deque<Answer>& answers) {
        if (answers.empty()) {
            ADD_FAILURE() << "unexpected chooser";
            return wxID_CANCEL;
        }
        Answer a = answers.front();
        answers.pop_front();
        last_path_ = a.path;
        return a.id;
    }
    std::deque<Answer> dir_answers_, file_answers_;
    wxString last_path_;
};

// The modal dialog of type T that is showing, or nullptr.
template <class T>
T* modal_dialog() {
    for (wxWindow* w : wxTopLevelWindows) {
        if (auto* d = dynamic_cast<T*>(w); d && d->IsModal()) return d;
    }
    return nullptr;
}

// Clicks a button as the toolkit does.
inline void press(wxButton* button) {
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->ProcessWindowEvent(event);
}
// Clicks the button with the given id inside window.
inline void press(wxWindow* window, int id) {
    auto* button = dynamic_cast<wxButton*>(window->FindWindow(id));
    ASSERT_NE(button, nullptr) << "no button " << id;
    press(button);
}

// Closes an open popup menu as a click outside it does: GTK's own call,
// looked up in the running process (the toolkit's development headers are
// not needed for it).
inline void close_popup_menu(wxMenu& menu) {
    using Popdown = void (*)(void*);
    static const auto popdown = reinterpret_cast<Popdown>(dlsym(RTLD_DEFAULT, "gtk_menu_popdown"));
    ASSERT_NE(popdown, nullptr);
    popdown(menu.m_menu);
}

// A screenshot for a human look, only when TQV_GUI_SCREENSHOT_DIR is set;
// the harness lets the screen be drawn first.
inline void screenshot(const std::string& name) {
    if (const char* dir = std::getenv("TQV_GUI_SCREENSHOT_DIR"); dir && *dir) {
        EXPECT_FALSE(guitest::screenshot_if_asked(name).empty());
    }
}

}  // namespace dialogtest
