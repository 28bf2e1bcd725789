// The signals that ask the program to end from outside: SIGTERM (logout,
// shutdown), SIGHUP (the terminal has gone) and SIGINT (Ctrl+C).
//
// The handler only notes the signal and writes a byte into a pipe; the
// event loop watches the pipe's read end and ends the program in order (the
// main window's end_on_request). A second such signal, while that end is
// under way, ends the process at once from the handler. One that was
// ignored when the program started stays ignored.
//
// SIGXFSZ (a write past the file-size limit, `ulimit -f`) is ignored: the
// write fails with EFBIG instead, and the recording ends as on any write
// error. Children get every default disposition back (osapi_child).
#pragma once

#include <string>

namespace end_signals {

// Installs the handlers and ignores SIGXFSZ; once, before any thread is
// started. A signal that was ignored when the program started (nohup, a
// background job of a script) gets no handler and stays ignored. Throws
// std::system_error when the pipe cannot be made.
void install();

// The pipe's read end, readable once a signal has come; -1 before install().
int read_fd();

// Empties the pipe; returns the first signal received (0 for none).
int take();

// The first signal received since install(), 0 for none.
int received();

// "SIGTERM", "SIGHUP", "SIGINT", else "signal <n>".
std::string name(int signal_number);

// When a signal has ended the program: ends the process as that signal's
// default action would, so that the parent sees what ended it. Otherwise
// returns.
void end_as_signalled();

}  // namespace end_signals
