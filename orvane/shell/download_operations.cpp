#include "orvane/shell/ferrowind_app.h"

namespace orvane {

void FerrowindApp::add_download_to_queue(const QString &url) {
    _rows->add_download_to_queue(url);
}
void FerrowindApp::check_queue() {
    _rows->check_queue();
}
void FerrowindApp::refresh_progress() {
    _rows->refresh_progress();
}
void FerrowindApp::update_status_bar() {
    _rows->update_status_bar();
}
void FerrowindApp::toggle_pause(int row) {
    _rows->toggle_pause(row);
}
void FerrowindApp::open_folder_for_row(int row) {
    _rows->open_folder_for_row(row);
}
void FerrowindApp::retry_download_for_row(int row) {
    _rows->retry_download_for_row(row);
}
void FerrowindApp::delete_selected_rows(std::optional<int> row) {
    _rows->delete_selected_rows(row);
}

RequestCredentials carried_credentials(const HandoffCredentials &credentials) {
    RequestCredentials carried;
    carried.referrer = credentials.referrer;
    carried.user_agent = credentials.user_agent;
    carried.cookies = credentials.cookies;
    return carried;
}

void FerrowindApp::handle_new_url(const QString &url, const HandoffCredentials &credentials) {
    _rows->add_download_to_queue(url, carried_credentials(credentials));
    show();
    _bring_to_front();
}

} // namespace orvane
