// Main window: dialog launchers, Help menu commands and folder browsing.
#include "main_window.h"

void TQV650RecorderDialog::on_config_settings() {}

void TQV650RecorderDialog::on_advanced_config() {}

void TQV650RecorderDialog::on_diag_options() {}

void TQV650RecorderDialog::on_manual() {}

void TQV650RecorderDialog::on_startmenu() {}

void TQV650RecorderDialog::on_licenses() {}

void TQV650RecorderDialog::on_hp() {}

void TQV650RecorderDialog::on_about() {}

void TQV650RecorderDialog::on_browse_dir() {}
