#include "orvane/shell/ferrowind_app.h"

namespace orvane {

// The update check and the usage ping are started by the background start.
void FerrowindApp::_start_update_check() {}
void FerrowindApp::_start_usage_ping() {}

} // namespace orvane
