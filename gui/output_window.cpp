#include "output_window.h"

#include <fcntl.h>
#include <type_traits>
#include <poll.h>
#include <unistd.h>

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/weakref.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "dialog_support.h"

namespace output_window {

std::size_t complete_utf8_prefix(const std::string& bytes) {
  // Look back at most three bytes for the lead byte of the last sequence.
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    std::size_t length = 1;
    if ((c & 0xE0) == 0xC0) length = 2;
    else if ((c & 0xF0) == 0xE0) length = 3;
    else if ((c & 0xF8) == 0xF0) length = 4;
    return back < length ? n - back : n;
  }
  return n;
}

struct OutputRedirect::Shared {
  std::function<wxWindow*()> find_owner;
  std::atomic<bool> alive{true};
  wxWeakRef<wxFrame> frame;
  wxTextCtrl* text = nullptr;

  // GUI thread, from a deferred call: nothing may escape.
  void show(const std::string& bytes) noexcept {
    try {
      show_text(bytes);
    } catch (...) {
    }
  }

  void show_text(const std::string& bytes) {
    if (!alive) return;
    if (!frame) {
      wxWindow* owner = find_owner ? find_owner() : nullptr;
      if (!owner) return;
      auto* f = new wxFrame(owner, wxID_ANY, wxString::FromUTF8("TQV650 Recorder: Output"), wxDefaultPosition,
                            wxSize(600, 300));
      text = new wxTextCtrl(f, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                            wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2);
      auto* sizer = new wxBoxSizer(wxVERTICAL);
      sizer->Add(text, 1, wxEXPAND);
      f->SetSizer(sizer);
      frame = f;
      f->Show();
    }
    text->AppendText(wxString::FromUTF8(bytes));
  }
};

namespace {

void make_pipe(int* read_end, int* write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  *read_end = fds[0];
  *write_end = fds[1];
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Copies what the pipes still hold to the original streams, without
// waiting: a program started by a task may hold a pipe open. Bounded, so
// that such a program writing on and on cannot hold the end up.
void drain_to_originals(int sources[2], const int originals[2]) {
  for (int reads = 0; reads < 256;) {
    pollfd fds[2] = {{sources[0], POLLIN, 0}, {sources[1], POLLIN, 0}};
    if (poll(fds, 2, 0) <= 0) return;
    bool any = false;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      const ssize_t n = ::read(sources[i], buffer, sizeof buffer);
      ++reads;
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) sources[i] = -1;
      if (n <= 0) continue;
      write_all(originals[i], buffer, static_cast<std::size_t>(n));
      any = true;
    }
    if (!any) return;
  }
}

}  // namespace

OutputRedirect::OutputRedirect(std::function<wxWindow*()> find_owner) : shared_(std::make_shared<Shared>()) {
  shared_->find_owner = std::move(find_owner);
  int out_write = -1;
  int err_write = -1;
  make_pipe(&out_read_, &out_write);
  make_pipe(&err_read_, &err_write);
  make_pipe(&stop_read_, &stop_write_);
  std::fflush(stdout);
  std::fflush(stderr);
  original_out_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  original_err_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  // dup2 leaves the standard descriptors inheritable: started programs
  // write into the window too.
  dup2(out_write, STDOUT_FILENO);
  dup2(err_write, STDERR_FILENO);
  close(out_write);
  close(err_write);
  reader_ = std::thread([this] { reader(); });
}

OutputRedirect::~OutputRedirect() {
  shared_->alive = false;
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(original_out_, STDOUT_FILENO);
  dup2(original_err_, STDERR_FILENO);
  const char stop = 1;
  write_all(stop_write_, &stop, 1);
  reader_.join();
  for (int fd : {original_out_, original_err_, out_read_, err_read_, stop_read_, stop_write_}) close(fd);
  if (shared_->frame) shared_->frame->Destroy();
}

wxFrame* OutputRedirect::window() const { return shared_->frame.get(); }

wxTextCtrl* OutputRedirect::text() const { return shared_->frame ? shared_->text : nullptr; }

void OutputRedirect::reader() {
  std::string pending[2];
  int sources[2] = {out_read_, err_read_};
  const int originals[2] = {original_out_, original_err_};
  for (;;) {
    // A source at its end is set to -1, which poll skips.
    pollfd fds[3] = {{sources[0], POLLIN, 0}, {sources[1], POLLIN, 0}, {stop_read_, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents) {
      // Written before the end: it still reaches the original streams.
      drain_to_originals(sources, originals);
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      const ssize_t n = ::read(sources[i], buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) sources[i] = -1;
      if (n <= 0) continue;
      write_all(originals[i], buffer, static_cast<std::size_t>(n));
      pending[i].append(buffer, static_cast<std::size_t>(n));
      const std::size_t ready = complete_utf8_prefix(pending[i]);
      if (ready == 0) continue;
      std::string text = pending[i].substr(0, ready);
      pending[i].erase(0, ready);
      std::shared_ptr<Shared> shared = shared_;
      dialog_support::post_if_alive(std::shared_ptr<const std::atomic<bool>>(shared, &shared->alive),
                                    "Output window update", [shared, text = std::move(text)] { shared->show(text); });
    }
  }
}

}  // namespace output_window
