#include <QApplication>
#include <QString>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "common/app_paths.h"
#include "common/handoff.h"
#include "common/program_arguments.h"
#include "common/instance_lock.h"
#include "orvane/i18n/translations.h"
#include "orvane/platform/browser_registration.h"
#include "orvane/platform/platform.h"
#include "orvane/platform/quit_signals.h"
#include "orvane/shell/ferrowind_app.h"
#include "orvane/shell/start_args.h"
#include "orvane/transfer/engine/download_engine.h"

using namespace orvane;

namespace {
// How long a start waits for the owner of the history to listen: one that
// has just begun may still be reading a long history.
constexpr int OWNER_WAIT_MS = 10000;
constexpr int OWNER_POLL_MS = 20;

// Hands the link (if any) to the Orvane on the other end of `connection`.
int hand_over(HandoffConnection &connection, const StartArgs &args) {
    if (!args.initial_link) return 0;
    // The listener reads once, at most the limit: a longer message would be
    // lost. A first start needs no hand-off and takes a link of any length.
    const std::string message = handoff_message(*args.initial_link);
    if (std::string too_long = handoff_size_error(message); !too_long.empty()) {
        std::cerr << "Could not hand the link over: " << too_long << std::endl;
        return 1;
    }
    std::string error;
    if (!connection.send_all(message, HANDOFF_TIMEOUT_MS, &error)) {
        std::cerr << "Could not hand the link over: " << error << std::endl;
        return 1;
    }
    return 0;
}
} // namespace

int main(int argc, char *argv[]) {
    if (argc == 2 && std::string(argv[1]) == REGISTER_BROWSERS_FLAG)
        return register_browsers_command(std::cout, std::cerr);
    std::string error;
    if (!ensure_folder(app_data_path(), &error)) {
        std::cerr << "Cannot create the app data folder " << app_data_path() << ": " << error << std::endl;
        return 1;
    }
    set_current_language(detect_language());

    const StartArgs args = parse_start_args(program_arguments(argc, argv));

    {
        HandoffConnection probe;
        switch (probe.connect_to(APP_PORT, HANDOFF_TIMEOUT_MS, &error)) {
        case ConnectResult::connected:
            return hand_over(probe, args);
        case ConnectResult::failed:
            std::cerr << "Could not reach port " << APP_PORT << ": " << error << std::endl;
            return 1;
        case ConnectResult::refused:
            break;
        }
    }

    // Only one process may own this user's history. One that cannot take the
    // lock hands its link to the owner, once the owner listens, and never
    // writes a file of the owner's.
    const std::string owner_lock = lock_path(app_data_path(), INSTANCE_LOCK_NAME);
    InstanceLock lock;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(OWNER_WAIT_MS);
    for (;;) {
        const LockResult taken = lock.take(owner_lock, &error);
        if (taken == LockResult::taken) break;
        if (taken == LockResult::failed) {
            std::cerr << "Cannot lock " << owner_lock << ": " << error << std::endl;
            return 1;
        }
        HandoffConnection owner;
        if (owner.connect_to(APP_PORT, HANDOFF_TIMEOUT_MS, nullptr) == ConnectResult::connected)
            return hand_over(owner, args);
        if (std::chrono::steady_clock::now() >= deadline) {
            std::cerr << "Orvane is already running but does not answer on 127.0.0.1:" << APP_PORT
                      << std::endl;
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(OWNER_POLL_MS));
    }

    global_init(); // before any thread exists

    // Only the program name reaches Qt: a link such as "-reverse" must never be
    // taken for one of Qt's own options.
    int qt_argc = 1;
    char *qt_argv[] = {argv[0], nullptr};
    QApplication app(qt_argc, qt_argv);
    QApplication::setQuitOnLastWindowClosed(false);
    use_outline_faces_only();
    install_qt_translations();
    // Lets the desktop match the window to the menu entry and its icon.
    QGuiApplication::setDesktopFileName("orvane");

    std::optional<QString> link;
    if (args.initial_link) link = QString::fromStdString(*args.initial_link);
    auto *window = new FerrowindApp(link, args.tray);
    route_quit_signals(window, [window] { window->quit_application(); });
    window->start_socket_listener();
    window->start_clipboard_monitor();
    if (!args.tray) window->show();
    const int rc = app.exec();

    // Download workers are not awaited: ending here keeps a running worker's
    // objects and the libraries it uses from being torn down under it.
    std::fflush(stdout);
    std::cout.flush();
    std::_Exit(rc);
}
