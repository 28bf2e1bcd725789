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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <vector>

#include "dialog_support.h"

namespace output_window {

std::size_t complete_utf8_prefix(const std::string& bytes) {
    // Look back at most three bytes for the lead byte of the last sequence.
    const std::size_t n = bytes.size();
    for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
        const auto c = static_cast<unsigned char>(bytes[n - back]);
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        std::size_t length = 1;
        if ((c & 0xE0) == 0xC0)
            length = 2;
        else if ((c & 0xF0) == 0xE0)
            length = 3;
        else if ((c & 0xF8) == 0xF0)
            length = 4;
        return back < length ? n - back : n;
    }
    return n;
}

namespace {

// The window's size when it opens, frame included (as far as the work area
// allows).
const wxSize SIZE(600, 300);

constexpr char ESC = '\x1b';
constexpr std::string_view LOSS_REPORT_START = "TQV650: ";
constexpr std::string_view LOSS_REPORT_END = " frames lost";
// Enough of a line's end for the longest loss report.
constexpr std::size_t TAIL_BYTES = 64;

}  // namespace

void TerminalText::feed(std::string_view bytes, std::string& out) {
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        switch (state_) {
            case State::text:
                if (c == ESC) {
                    state_ = State::escape;
                } else {
                    text_byte(c, out);
                }
                break;
            case State::escape:
                // ESC [ starts a control sequence; ESC ] P X ^ _ a string ended by
                // BEL or ESC \; the others are ESC, bytes 0x20-0x2F and one final
                // byte 0x30-0x7E. Any other byte ends the sequence and is text.
                if (c == '[') {
                    state_ = State::csi;
                } else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
                    state_ = State::string;
                } else if (u >= 0x20 && u <= 0x2F) {
                    state_ = State::escape_intermediate;
                } else if (u >= 0x30 && u <= 0x7E) {
                    state_ = State::text;
                } else if (c != ESC) {
                    state_ = State::text;
                    text_byte(c, out);
                }
                break;
            case State::escape_intermediate:
                if (u >= 0x20 && u <= 0x2F) break;
                if (u >= 0x30 && u <= 0x7E) {
                    state_ = State::text;
                } else if (c == ESC) {
                    state_ = State::escape;
                } else {
                    state_ = State::text;
                    text_byte(c, out);
                }
                break;
            case State::csi:
                // Parameters and intermediates 0x20-0x3F, a final byte 0x40-0x7E.
                // Anything else breaks the sequence off and counts as text.
                if (u >= 0x20 && u <= 0x3F) break;
                if (u >= 0x40 && u <= 0x7E) {
                    state_ = State::text;
                    break;
                }
                state_ = State::text;
                if (c == ESC) {
                    state_ = State::escape;
                } else {
                    text_byte(c, out);
                }
                break;
            case State::string:
                if (c == '\a') {
                    state_ = State::text;
                } else if (c == ESC) {
                    state_ = State::string_escape;
                }
                break;
            case State::string_escape:
                state_ = c == '\\' ? State::text : c == ESC ? State::string_escape : State::string;
                break;
        }
    }
}

void TerminalText::text_byte(char c, std::string& out) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
        if (skip_line_feed_) {
            skip_line_feed_ = false;
            return;
        }
        end_line(out);
        return;
    }
    skip_line_feed_ = false;
    if (c == '\r') {
        end_line(out);
        skip_line_feed_ = true;
        return;
    }
    if ((u < 0x20 && c != '\t') || u == 0x7F) return;
    // Something visible after a loss report, or past the longest line, not
    // inside a UTF-8 sequence: a new line first.
    const bool continuation = (u & 0xC0) == 0x80;
    if (break_due_ || (line_bytes_ >= MAX_LINE_BYTES && !continuation)) end_line(out);
    out += c;
    ++line_bytes_;
    tail_ += c;
    if (tail_.size() >= 2 * TAIL_BYTES) tail_.erase(0, tail_.size() - TAIL_BYTES);
    if (c == 't' && tail_is_loss_report()) break_due_ = true;
}

void TerminalText::end_line(std::string& out) {
    out += '\n';
    break_due_ = false;
    line_bytes_ = 0;
    tail_.clear();
}

bool TerminalText::tail_is_loss_report() const {
    const std::string_view tail = tail_;
    if (!tail.ends_with(LOSS_REPORT_END)) return false;
    const std::string_view head = tail.substr(0, tail.size() - LOSS_REPORT_END.size());
    std::size_t number = head.size();
    while (number > 0 && head[number - 1] >= '0' && head[number - 1] <= '9') --number;
    return number < head.size() && head.substr(0, number).ends_with(LOSS_REPORT_START);
}

namespace {

// The place in `area` for a window of `size` that covers least of `avoid`
// (the window's owner). Of places that cover as little, the first of: right
// of the owner, below it, left of it, above it (each at the owner's top or
// left edge), then against its edges or the area's: on a screen too small
// for both, the window thus covers the owner's top rather than its bottom.
wxPoint place_beside(const wxSize& size, const wxRect& avoid, const wxRect& area) {
    const int right = avoid.GetRight() + 1, left = avoid.x - size.x;
    const int below = avoid.GetBottom() + 1, above = avoid.y - size.y;
    std::vector<wxPoint> places = {{right, avoid.y}, {avoid.x, below}, {left, avoid.y}, {avoid.x, above}};
    for (const int y : {avoid.y, below, above, area.y, area.GetBottom() + 1 - size.y}) {
        for (const int x : {right, avoid.x, left, area.x, area.GetRight() + 1 - size.x}) places.emplace_back(x, y);
    }
    wxPoint best;
    long long least = -1;
    for (const wxPoint& place : places) {
        const wxPoint at = dialog_support::moved_inside(wxRect(place, size), area);
        const wxRect covered = wxRect(at, size).Intersect(avoid);
        const long long covers = covered.IsEmpty() ? 0 : static_cast<long long>(covered.width) * covered.height;
        if (least < 0 || covers < least) {
            best = at;
            least = covers;
        }
    }
    return best;
}

}  // namespace

struct OutputRedirect::Shared {
    std::function<wxWindow*()> find_owner;
    std::atomic<bool> alive{true};
    wxWeakRef<wxFrame> frame;
    wxTextCtrl* text = nullptr;

    // Text on its way from the reader thread to the window.
    std::mutex mutex;
    std::string waiting;
    long waiting_lines = 0;
    bool show_posted = false;
    std::chrono::steady_clock::time_point last_post{};

    // GUI thread, from a deferred call: nothing may escape.
    void show() noexcept {
        try {
            show_waiting();
        } catch (...) {
        }
    }

    void show_waiting() {
        std::string bytes;
        {
            std::lock_guard lock(mutex);
            bytes.swap(waiting);
            waiting_lines = 0;
            show_posted = false;
        }
        if (!alive || bytes.empty()) return;
        if (!frame) {
            wxWindow* owner = find_owner ? find_owner() : nullptr;
            if (!owner) return;
            auto* f = new wxFrame(owner, wxID_ANY, dialog_support::ui("TQV650 Recorder: Output"));
            text = new wxTextCtrl(f, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                  wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2);
            auto* sizer = new wxBoxSizer(wxVERTICAL);
            sizer->Add(text, 1, wxEXPAND);
            f->SetSizer(sizer);
            frame = f;
            // Sized by its client area, as the other windows are. A window
            // given its outer size is held back by the toolkit until the
            // window manager reports its frame when the toolkit does not
            // know the frame yet, which is the case after a dialog has been
            // hidden (the toolkit keeps the last frame it heard of for every
            // window with a title bar, and the manager takes a hidden
            // window's frame away): the window was then realised at 1 x 1
            // (warnings from its scroll bars) and shown where the manager
            // put it, over the main window, not where it was moved.
            dialog_support::fit_to_work_area(f, SIZE, sizer->GetMinSize(), true);
            f->Move(place_beside(f->GetSize(), owner->GetScreenRect(), dialog_support::work_area(owner)));
            // It shows what went wrong; the keyboard stays with the window the
            // user works in.
            f->ShowWithoutActivating();
        }
        text->AppendText(dialog_support::ui(bytes));
        dialog_support::keep_last_lines(text, MAX_LINES);
    }

    // Reader thread, under the mutex: keeps the newest MAX_LINES lines.
    void add_waiting(std::string_view bytes) {
        waiting.append(bytes);
        waiting_lines += static_cast<long>(std::count(bytes.begin(), bytes.end(), '\n'));
        if (waiting_lines <= MAX_LINES + MAX_LINES / 4) return;
        std::size_t cut = 0;
        for (long drop = waiting_lines - MAX_LINES; drop > 0; --drop) cut = waiting.find('\n', cut) + 1;
        waiting.erase(0, cut);
        waiting_lines = MAX_LINES;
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

std::optional<std::chrono::milliseconds> OutputRedirect::queue_text(std::string_view text) {
    Shared& s = *shared_;
    std::lock_guard lock(s.mutex);
    if (!text.empty()) s.add_waiting(text);
    if (s.waiting.empty() || s.show_posted) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    const auto due = s.last_post + SHOW_INTERVAL;
    if (now < due) return std::chrono::ceil<std::chrono::milliseconds>(due - now);
    s.show_posted = true;
    s.last_post = now;
    std::shared_ptr<Shared> shared = shared_;
    dialog_support::post_if_alive(std::shared_ptr<const std::atomic<bool>>(shared, &shared->alive),
                                  "Output window update", [shared] { shared->show(); });
    return std::nullopt;
}

void OutputRedirect::reader() {
    std::string pending[2];
    TerminalText terminal[2];
    int sources[2] = {out_read_, err_read_};
    const int originals[2] = {original_out_, original_err_};
    // Set while text waits for its show to be posted.
    std::optional<std::chrono::milliseconds> show_in;
    for (;;) {
        // A source at its end is set to -1, which poll skips.
        pollfd fds[3] = {{sources[0], POLLIN, 0}, {sources[1], POLLIN, 0}, {stop_read_, POLLIN, 0}};
        const int ready = poll(fds, 3, show_in ? static_cast<int>(show_in->count()) : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[2].revents) {
            // Written before the end: it still reaches the original streams.
            drain_to_originals(sources, originals);
            return;
        }
        if (ready == 0) {
            show_in = queue_text({});
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            const ssize_t n = ::read(sources[i], buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) sources[i] = -1;
            if (n <= 0) continue;
            write_all(originals[i], buffer, static_cast<std::size_t>(n));
            terminal[i].feed(std::string_view(buffer, static_cast<std::size_t>(n)), pending[i]);
            const std::size_t complete = complete_utf8_prefix(pending[i]);
            if (complete == 0) continue;
            show_in = queue_text(std::string_view(pending[i]).substr(0, complete));
            pending[i].erase(0, complete);
        }
    }
}

}  // namespace output_window
