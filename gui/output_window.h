// The program's output window: while an OutputRedirect exists, whatever the
// process writes to its standard output and standard error (SoapySDR's log
// lines included, and the programs the task runner starts) still reaches
// the original streams and is also shown in a window that opens when the
// first text arrives.
//
// The window is a child of an owner window (the main window): it never
// keeps the program alive after the owner has gone. Text that arrives while
// there is no owner reaches the original streams only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

class wxFrame;
class wxTextCtrl;
class wxWindow;

namespace output_window {

// The length of the longest prefix of `bytes` that does not end inside a
// UTF-8 sequence (the rest waits for the next read).
std::size_t complete_utf8_prefix(const std::string& bytes);

class OutputRedirect {
 public:
  // find_owner is called on the GUI thread when text arrives; it returns the
  // window to show the text beside, or null. Throws std::system_error when
  // the streams cannot be redirected.
  explicit OutputRedirect(std::function<wxWindow*()> find_owner);
  // Puts the original streams back and stops the reader; text still on its
  // way is shown on the original streams only.
  ~OutputRedirect();

  OutputRedirect(const OutputRedirect&) = delete;
  OutputRedirect& operator=(const OutputRedirect&) = delete;

  // The window, once text has arrived and while it exists (GUI thread).
  wxFrame* window() const;
  // Its text control (GUI thread), or null.
  wxTextCtrl* text() const;

  struct Shared;

 private:
  void reader();

  std::shared_ptr<Shared> shared_;
  int original_out_ = -1;
  int original_err_ = -1;
  int out_read_ = -1;
  int err_read_ = -1;
  int stop_read_ = -1;
  int stop_write_ = -1;
  std::thread reader_;
};

}  // namespace output_window
