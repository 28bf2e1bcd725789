// The program's output window: while an OutputRedirect exists, whatever the
// process writes to its standard output and standard error (SoapySDR's log
// lines included, and the programs the task runner starts) still reaches
// the original streams and is also shown in a window that opens when the
// first text arrives.
//
// The window is a child of an owner window (the main window): it never
// keeps the program alive after the owner has gone. It opens where it
// covers the owner least, and without taking the keyboard focus from the
// window the user works in. Text that arrives while there is no owner
// reaches the original streams only.
//
// The original streams get the bytes unchanged; the window shows them as
// text (TerminalText below). Text is gathered off the GUI thread and shown
// in one append at most every SHOW_INTERVAL, so that however fast it comes
// it never takes more of the GUI thread than one append per interval; the
// window keeps the newest MAX_LINES lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

class wxFrame;
class wxTextCtrl;
class wxWindow;

namespace output_window {

// The length of the longest prefix of `bytes` that does not end inside a
// UTF-8 sequence (the rest waits for the next read).
std::size_t complete_utf8_prefix(const std::string& bytes);

// Lines the window keeps (the oldest go first), and the longest line it
// shows in one piece (a longer one is broken there).
inline constexpr long MAX_LINES = 5000;
inline constexpr std::size_t MAX_LINE_BYTES = 1024;
// The shortest time between two appends to the window.
inline constexpr std::chrono::milliseconds SHOW_INTERVAL{100};

// What a terminal would show of a byte stream, as text for a text control:
//  - escape sequences (the colours of SoapySDR's default logger, ESC[1m
//    ESC[31m ... ESC[0m, and every other CSI, OSC or two-byte sequence) and
//    control characters other than line feed and tab are dropped;
//  - a carriage return ends the line ("\r\n" is one line break);
//  - the driver's loss report "TQV650: <n> frames lost" ends its line:
//    SoapySDR's default logger writes messages of its stream-status level
//    without a line break, so such reports would run into one another and
//    into the next message;
//  - a line longer than MAX_LINE_BYTES is broken (never inside a UTF-8
//    sequence).
// Sequences split across calls are handled: the state carries over.
class TerminalText {
public:
    // Appends the text of `bytes` to `out`.
    void feed(std::string_view bytes, std::string& out);

private:
    enum class State { text, escape, escape_intermediate, csi, string, string_escape };
    void text_byte(char c, std::string& out);
    void end_line(std::string& out);
    bool tail_is_loss_report() const;

    State state_ = State::text;
    bool skip_line_feed_ = false;  // after a carriage return
    bool break_due_ = false;       // after a loss report
    std::size_t line_bytes_ = 0;
    std::string tail_;  // the end of the current line
};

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
    // Hands text to the window (reader thread); posts a show when one is due.
    // Returns how long until the next show may be posted, when text waits.
    std::optional<std::chrono::milliseconds> queue_text(std::string_view text);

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
