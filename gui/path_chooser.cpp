/*
 * Shows a chooser modally and turns its outcome into an optional path, read from the installed
 * source if there is one.
 */
#include "path_chooser.h"

#include <wx/dirdlg.h>
#include <wx/filedlg.h>

#include <utility>

namespace path_chooser {

namespace {

// The function-local static exists from the first call on, so set_path_source works however early
// it runs.
std::function<wxString(wxDialog&)>& path_source() {
    static std::function<wxString(wxDialog&)> source;
    return source;
}

template <class Chooser>
std::optional<wxString> run_chooser(Chooser& chooser) {
    if (chooser.ShowModal() != wxID_OK) return std::nullopt;
    if (path_source()) return path_source()(chooser);
    return chooser.GetPath();
}

}  // namespace

std::optional<wxString> run(wxDirDialog& chooser) { return run_chooser(chooser); }
std::optional<wxString> run(wxFileDialog& chooser) { return run_chooser(chooser); }

void set_path_source(std::function<wxString(wxDialog&)> source) { path_source() = std::move(source); }

}  // namespace path_chooser
