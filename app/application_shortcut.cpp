// The desktop-wide shortcut: a portal session while the setting is on, each press turned into a
// connect or a disconnect on the main thread.
#include <boost/asio/detached.hpp>

#include "application_private.hpp"
#include "log.hpp"
#include "shortcuts.hpp"

namespace velmora::app {

namespace {

namespace asio = boost::asio;

asio::awaitable<void> global_shortcut_task(runtime::Sender<shortcuts::Activation> sender) {
    auto outcome = co_await shortcuts::run_global_shortcut(std::move(sender));
    if (!outcome) log::get("velmora::application")->warn("global shortcut unavailable: {}", outcome.error().to_string());
}

MainTask<> global_shortcut_loop(ObjectRef<VelmoraApplication> app, runtime::Receiver<shortcuts::Activation> presses) {
    VelmoraApplication* self = app.get();
    for (;;) {
        const auto press = co_await presses.async_receive(use_main);
        if (!press) break;
        if (!g_settings_get_boolean(settings(self), "global-shortcut")) continue;
        toggle_connection(self);
    }
    impl(self).shortcut_session_running = false;
}

}  // namespace

void setup_global_shortcut(VelmoraApplication* self) {
    if (!g_settings_get_boolean(settings(self), "global-shortcut")) return;
    // One portal session at a time: two sessions bound to one id would turn a press into a
    // connect and its cancellation.
    Application& state = impl(self);
    if (state.shortcut_session_running) return;
    state.shortcut_session_running = true;
    auto [sender, receiver] = runtime::unbounded_channel<shortcuts::Activation>();
    runtime::runtime().spawn(global_shortcut_task(std::move(sender)), asio::detached);
    spawn(global_shortcut_loop(ObjectRef<VelmoraApplication>::share(self), std::move(receiver)));
}

}  // namespace velmora::app
