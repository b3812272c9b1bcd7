// The application's status file for the hand-off folder, built from the stored records each time.
#pragma once

namespace dravelle::app {

// Fills the status record from the data folder's last-scan snapshot and
// cleanup history as they are now and writes it into the hand-off folder under
// home(). Every failure is ignored: no caller may fail because of it.
void write_status();

}  // namespace dravelle::app
