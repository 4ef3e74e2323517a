// The tray bridge: waits for the tray's start, keeps the application alive while the icon exists,
// mirrors the manager's state into the item, carries out the item's commands, and decides whether
// closing the main window only hides it.
#include <boost/asio/detached.hpp>

#include "application_private.hpp"
#include "log.hpp"
#include "window.hpp"

namespace velmora::app {

namespace {

namespace asio = boost::asio;

// Every message of the tray bridge goes to the logger named "velmora::application", which it
// shares with the rest of the application.
std::shared_ptr<spdlog::logger> logger() { return log::get("velmora::application"); }

// Reads all four properties in one g_object_get call; g_autofree frees the string copies it
// returns, and a null name or status becomes an empty string.
tray::State snapshot(VelmoraConnectionManager* manager) {
    tray::State state;
    gboolean connected = FALSE, busy = FALSE;
    g_autofree char* name = nullptr;
    g_autofree char* status = nullptr;
    g_object_get(manager, "connected", &connected, "busy", &busy, "selected-name", &name, "status-text", &status,
                 nullptr);
    state.connected = connected;
    state.busy = busy;
    state.selected_name = name ? name : "";
    state.status_text = status ? status : "";
    return state;
}

// Does nothing until tray_loop has stored a handle, so changes before the icon registers are
// simply dropped, and the initial push after registration covers them.
void push_tray_state(VelmoraApplication* self, VelmoraConnectionManager* manager) {
    const auto& handle = impl(self).tray;
    if (!handle) return;
    // The handle queues the change now, on this thread, so snapshots reach the item in the order
    // of the changes; the task only waits for it to be applied.
    runtime::runtime().spawn(handle->update(snapshot(manager)), asio::detached);
}

// The outer optional of the start result is empty when the channel closes unsent; the inner one is
// empty when the tray could not start. Either way the loop ends after showing a window if start-up
// was still held with none open.
MainTask<> tray_loop(ObjectRef<VelmoraApplication> app, runtime::Receiver<std::optional<tray::Handle>> start,
                     runtime::Receiver<std::uint8_t> commands) {
    VelmoraApplication* self = app.get();
    Application& state = impl(self);
    std::optional<std::optional<tray::Handle>> result = co_await start.async_receive(use_main);
    state.tray_resolved = true;
    if (!result || !*result) {
        if (state.startup_hold && !gtk_application_get_active_window(GTK_APPLICATION(self))) {
            logger()->info("no tray available: showing the window");
            state.first_activation_pending = false;
            g_application_activate(G_APPLICATION(self));
        }
        state.startup_hold.reset();
        co_return;
    }
    logger()->info("tray icon registered");
    state.tray = std::move(**result);
    // Keeps the application running with no window while the icon exists; emplaced only when no
    // tray hold exists yet.
    if (!state.tray_hold) state.tray_hold.emplace(G_APPLICATION(self));
    // Released only after tray_hold is taken, so the application is never left without a hold in
    // between.
    state.startup_hold.reset();
    GtkWindow* active = gtk_application_get_active_window(GTK_APPLICATION(self));
    // run_in_background gave false until state.tray was set just above, so the window already open
    // is bound now to let closing it hide it.
    if (VELMORA_IS_WINDOW(active)) bind_hide_on_close(self, active);
    VelmoraConnectionManager* manager = app::manager(self);
    // Each of the four notifications pushes a fresh snapshot of all four values. Every connection
    // holds its own reference on the application, released by the destroy notifier when the
    // handler is disconnected.
    for (const char* signal : {"notify::connected", "notify::busy", "notify::selected-name", "notify::status-text"}) {
        g_signal_connect_data(
            manager, signal, G_CALLBACK(+[](VelmoraConnectionManager* source, GParamSpec*, gpointer data) {
                push_tray_state(VELMORA_APPLICATION(data), source);
            }),
            g_object_ref(self), +[](gpointer data, GClosure*) { g_object_unref(data); }, G_CONNECT_DEFAULT);
    }
    // Shows the current state at once, before any property changes.
    push_tray_state(self, manager);
    for (;;) {
        // An empty optional means the command channel has closed, which ends the loop.
        const std::optional<std::uint8_t> command = co_await commands.async_receive(use_main);
        if (!command) co_return;
        switch (static_cast<tray::Command>(*command)) {
            case tray::Command::ShowWindow: g_application_activate(G_APPLICATION(self)); break;
            case tray::Command::ToggleConnection: toggle_connection(self); break;
            case tray::Command::Quit: g_application_quit(G_APPLICATION(self)); break;
            // A byte that matches none of the three commands ends the loop, and later commands are
            // never read.
            default: co_return;
        }
    }
}

// The weak reference is empty once the window is gone, and g_autoptr drops the strong reference
// g_weak_ref_get took. A window that no longer belongs to an application is left as it is.
void on_run_in_background_changed(GSettings*, const char*, gpointer data) {
    auto* window = static_cast<GWeakRef*>(data);
    g_autoptr(GtkWindow) target = static_cast<GtkWindow*>(g_weak_ref_get(window));
    if (!target) return;
    auto* self = VELMORA_APPLICATION(gtk_window_get_application(target));
    if (self) gtk_window_set_hide_on_close(target, run_in_background(self));
}

}  // namespace

// The runtime task runs the tray and sends its start result over one channel, while the tray's
// commands come over the other. tray_loop receives both on the main thread. The task gets its own
// copies of app_id and icon_dir, not the application.
void start_tray_bridge(VelmoraApplication* self) {
    auto [command_sender, command_receiver] = runtime::unbounded_channel<std::uint8_t>();
    auto [start_sender, start_receiver] = runtime::unbounded_channel<std::optional<tray::Handle>>();
    runtime::runtime().spawn(
        [](runtime::Sender<std::uint8_t> commands, runtime::Sender<std::optional<tray::Handle>> result,
           std::string app_id, std::string icon_dir) -> asio::awaitable<void> {
            result.send(co_await tray::run(std::move(commands), std::move(app_id), std::move(icon_dir)));
        }(std::move(command_sender), std::move(start_sender), impl(self).constants.app_id, impl(self).constants.icon_dir),
        asio::detached);
    spawn(tray_loop(ObjectRef<VelmoraApplication>::share(self), std::move(start_receiver), std::move(command_receiver)));
}

// Without a registered tray this is false whatever the setting says, so a closed window is never
// hidden with no icon to bring it back.
bool run_in_background(VelmoraApplication* self) {
    if (!impl(self).tray) return false;
    return g_settings_get_boolean(settings(self), "run-in-background");
}

// Each call allocates a new weak reference and connects a new handler. The closure's destroy
// notifier clears and frees that reference.
void bind_hide_on_close(VelmoraApplication* self, GtkWindow* window) {
    gtk_window_set_hide_on_close(window, run_in_background(self));
    auto* weak = new GWeakRef;
    g_weak_ref_init(weak, window);
    // The handler lives as long as the settings; the weak reference makes it harmless once the
    // window is gone.
    g_signal_connect_data(settings(self), "changed::run-in-background", G_CALLBACK(on_run_in_background_changed),
                          weak, +[](gpointer data, GClosure*) {
                              auto* ref = static_cast<GWeakRef*>(data);
                              g_weak_ref_clear(ref);
                              delete ref;
                          },
                          G_CONNECT_DEFAULT);
}

// The main thread waits at most tray_stop_limit for the tray to shut down.
void shutdown_tray(tray::Handle handle) {
    block_on_for(
        [](tray::Handle h) -> asio::awaitable<void> { co_await h.shutdown(); }(std::move(handle)),
        std::chrono::duration_cast<std::chrono::milliseconds>(tray_stop_limit));
}

// Busy counts as on, so a click while connecting, disconnecting or searching calls disconnect,
// which also cancels a fastest-server search.
void toggle_connection(VelmoraApplication* self) {
    auto& manager = ConnectionManager::of(app::manager(self));
    if (manager.connected() || manager.busy()) {
        manager.disconnect();
    } else {
        manager.connect();
    }
}

}  // namespace velmora::app
