// The harness's own helpers, on plain toolkit windows.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dirdlg.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/testing.h>

#include <chrono>

#include "gui_harness.h"

namespace {

using namespace std::chrono_literals;

class HarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    frame = new wxFrame(nullptr, wxID_ANY, "harness");
    auto* menu = new wxMenu();
    menu->Append(wxID_OPEN, "&Open");
    menu->Append(wxID_SAVE, "&Save");
    menu->AppendSeparator();
    menu->Append(wxID_EXIT, "Exit");
    auto* bar = new wxMenuBar();
    bar->Append(menu, "&File");
    frame->SetMenuBar(bar);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    first = new wxTextCtrl(frame, wxID_ANY);
    second = new wxTextCtrl(frame, wxID_ANY);
    button = new wxButton(frame, wxID_ANY, "Go");
    box = new wxCheckBox(frame, wxID_ANY, "Box");
    for (wxWindow* w : {static_cast<wxWindow*>(first), static_cast<wxWindow*>(second),
                        static_cast<wxWindow*>(button), static_cast<wxWindow*>(box)}) {
      sizer->Add(w);
    }
    frame->SetSizer(sizer);
    frame->Show();
    ASSERT_TRUE(guitest::run_until([this] { return frame->IsShownOnScreen(); }));
  }

  void TearDown() override {
    frame->Destroy();
    EXPECT_TRUE(guitest::run_until([] { return wxTopLevelWindows.IsEmpty(); }));
  }

  wxFrame* frame = nullptr;
  wxTextCtrl* first = nullptr;
  wxTextCtrl* second = nullptr;
  wxButton* button = nullptr;
  wxCheckBox* box = nullptr;
};

TEST_F(HarnessTest, AnswersMessageAndFolderDialogs) {
  guitest::SeenMessage message;
  int result = 0;
  wxMessageDialog question(frame, "Stop?", "Confirm", wxYES_NO | wxNO_DEFAULT | wxICON_WARNING);
  wxTEST_DIALOG(result = question.ShowModal(), guitest::ExpectMessage(wxID_NO, &message));
  EXPECT_EQ(result, wxID_NO);
  EXPECT_EQ(message.title, "Confirm");
  EXPECT_EQ(message.message, "Stop?");
  EXPECT_TRUE(message.style & wxICON_WARNING);
  EXPECT_TRUE(message.style & wxNO_DEFAULT);

  guitest::SeenDirDialog seen;
  wxDirDialog chooser(frame, "Select directory", "/start/here");
  wxTEST_DIALOG(result = chooser.ShowModal(), guitest::ExpectDirDialog("/chosen", wxID_OK, &seen));
  EXPECT_EQ(result, wxID_OK);
  EXPECT_EQ(chooser.GetPath().utf8_string(), "/chosen");
  EXPECT_EQ(seen.message, "Select directory");
  EXPECT_EQ(seen.style, wxDD_DEFAULT_STYLE);

  wxDirDialog cancelled(frame, "Select directory", "/start/here");
  wxTEST_DIALOG(result = cancelled.ShowModal(), guitest::ExpectDirDialog("/ignored", wxID_CANCEL));
  EXPECT_EQ(result, wxID_CANCEL);
  EXPECT_EQ(cancelled.GetPath().utf8_string(), "");
}

TEST_F(HarnessTest, DrivesTheModalDialogThatCodeOpens) {
  wxDialog dialog(frame, wxID_ANY, "Modal");
  int calls = 0;
  guitest::when_modal<wxDialog>([&calls](wxDialog& d) {
    EXPECT_EQ(guitest::modal_dialog(), &d);
    if (++calls < 3) return false;  // driven over several ticks
    d.EndModal(wxID_APPLY);
    return true;
  });
  EXPECT_EQ(guitest::show_modal(dialog), wxID_APPLY);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(guitest::modal_dialog(), nullptr);
}

TEST_F(HarnessTest, MenuCommandsClicksAndCheckBoxesRespectTheEnabledState) {
  int opened = 0, clicked = 0, checked = -1;
  frame->Bind(wxEVT_MENU, [&opened](wxCommandEvent&) { ++opened; }, wxID_OPEN);
  button->Bind(wxEVT_BUTTON, [&clicked](wxCommandEvent&) { ++clicked; });
  box->Bind(wxEVT_CHECKBOX, [&checked](wxCommandEvent& e) { checked = e.GetInt(); });

  EXPECT_TRUE(guitest::send_menu_command(*frame, wxID_OPEN));
  frame->GetMenuBar()->Enable(wxID_OPEN, false);
  EXPECT_FALSE(guitest::send_menu_command(*frame, wxID_OPEN));
  EXPECT_FALSE(guitest::send_menu_command(*frame, wxID_HELP));
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(guitest::menu_labels(*frame->GetMenuBar()->GetMenu(0)),
            (std::vector<std::string>{"&Open", "&Save", "---", "Exit"}));

  EXPECT_TRUE(guitest::click(button));
  button->Disable();
  EXPECT_FALSE(guitest::click(button));
  EXPECT_EQ(clicked, 1);

  EXPECT_TRUE(guitest::set_checked(box, true));
  EXPECT_TRUE(box->GetValue());
  EXPECT_EQ(checked, 1);
  box->Disable();
  EXPECT_FALSE(guitest::set_checked(box, false));
  EXPECT_TRUE(box->GetValue());
}

TEST_F(HarnessTest, MovingFocusRunsTheFocusLossHandler) {
  int lost = 0;
  first->Bind(wxEVT_KILL_FOCUS, [&lost](wxFocusEvent& e) {
    ++lost;
    e.Skip();
  });
  ASSERT_TRUE(guitest::move_focus(first));
  ASSERT_TRUE(guitest::move_focus(second));
  EXPECT_EQ(lost, 1);
}

TEST(FakeUtcClock, StandsStillUntilMovedAndCopiesShareIt) {
  using namespace std::chrono;
  guitest::FakeUtcClock clock(guitest::FakeUtcClock::utc(2026, 12, 31, 23, 59, 59));
  const auto read = clock.function();
  EXPECT_EQ(read(), sys_days{year{2026} / 12 / 31} + 23h + 59min + 59s);
  guitest::FakeUtcClock copy = clock;
  copy.advance(1s);
  EXPECT_EQ(read(), sys_days{year{2027} / 1 / 1});
  clock.set(sys_days{year{2026} / 6 / 1});
  EXPECT_EQ(copy.now(), sys_days{year{2026} / 6 / 1});
}

}  // namespace
