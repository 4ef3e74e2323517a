/*
 * Ties the main window to a connection manager: one-way property bindings copy the manager's state
 * into the template's widgets, notify handlers redraw the connect button, the status line and the
 * subscription page, and template callbacks send the user's choices back to the manager.
 * velmora_window_init builds the template and checks its children, constructed ties the window
 * size to GSettings and adds a Ctrl+V shortcut, and window_new attaches the manager and then runs
 * each handler once so the widgets match its current state. Toasts go through window::add_toast,
 * which keeps recent titles for window_toasts, and a told problem is kept so the status line's
 * Details button can show it again.
 */
#include "window.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "gradual_list.hpp"
#include "i18n.hpp"
#include "log.hpp"
#include "profile.hpp"
#include "template_check.hpp"
#include "toaster.hpp"
#include "window_private.hpp"

namespace velmora::app {
namespace {

// How many recent toast titles window::add_toast keeps for window_toasts; the oldest is dropped
// when the 33rd arrives.
constexpr std::size_t kept_toasts = 32;

// ---- binding transformations ----

gboolean text_to_visible(GBinding*, const GValue* from, GValue* to, gpointer) {
    // Visible only for a non-null, non-empty string: an unset property (null) and "" both hide the
    // target.
    const char* text = g_value_get_string(from);
    g_value_set_boolean(to, text && *text);
    return TRUE;
}

// An empty choice (the store not read yet) selects no toggle: the group knows no toggle named "".
gboolean text_to_choice(GBinding*, const GValue* from, GValue* to, gpointer) {
    const char* text = g_value_get_string(from);
    g_value_set_string(to, text && *text ? text : nullptr);
    return TRUE;
}

// The manager's progress is unclamped by design; the bar refuses values outside 0 to 1.
gboolean clamp_fraction(GBinding*, const GValue* from, GValue* to, gpointer) {
    const double value = g_value_get_double(from);
    // std::clamp passes NaN through unchanged, so NaN is mapped to 0 first; for example 1.3 gives
    // 1.0 and -0.2 gives 0.0.
    g_value_set_double(to, std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0));
    return TRUE;
}

// SYNC_CREATE is always added, so the target takes the source's value at once; with no reverse
// transform the binding runs source to target unless `extra` asks for more.
void bind(gpointer source, const char* source_property, gpointer target, const char* target_property,
          GBindingTransformFunc transform = nullptr, GBindingFlags extra = G_BINDING_DEFAULT) {
    g_object_bind_property_full(source, source_property, target, target_property,
                                static_cast<GBindingFlags>(G_BINDING_SYNC_CREATE | extra), transform, nullptr, nullptr,
                                nullptr);
}

// ---- the connect button ----

void update_connect_button(VelmoraWindow* self) {
    // Nothing to show before window_new has attached a manager.
    if (!self->impl->manager) return;
    ConnectionManager& manager = window::manager_of(self);
    const window::ConnectView view = window::connect_view(manager.connected(), manager.busy());
    adw_button_content_set_label(self->connect_content, i18n::tr(view.label).c_str());
    adw_button_content_set_icon_name(self->connect_content, view.icon);
    gtk_image_set_from_icon_name(self->status_icon, view.status_icon);
    // The other style class is removed before the new one is added, so the button never carries
    // both suggested-action and destructive-action.
    const bool destructive = std::string_view(view.button_class) == "destructive-action";
    gtk_widget_remove_css_class(GTK_WIDGET(self->connect_button), destructive ? "suggested-action" : "destructive-action");
    gtk_widget_add_css_class(GTK_WIDGET(self->connect_button), view.button_class);
    // Same swap for the status icon: "success" only while connected, "dim-label" otherwise.
    gtk_widget_remove_css_class(GTK_WIDGET(self->status_icon), view.success ? "dim-label" : "success");
    gtk_widget_add_css_class(GTK_WIDGET(self->status_icon), view.success ? "success" : "dim-label");
}

// One handler serves both notify::connected and notify::busy, since the button depends on both.
void on_connection_state(GObject*, GParamSpec*, gpointer window) { update_connect_button(VELMORA_WINDOW(window)); }

// ---- subscriptions being added ----

// An add takes from a few seconds to half a minute (the download, then tens of thousands of servers
// made ready): the Subscriptions page shows it from the start until its row is there or it was
// refused, on the main page even while the store has no server yet, and is brought forward when
// one starts, since in a narrow window it is a page of its own.
void on_subscription_adds(GObject* manager, GParamSpec*, gpointer window) {
    auto* self = VELMORA_WINDOW(window);
    guint adding = 0;
    gboolean has_subscriptions = FALSE;
    gboolean has_servers = FALSE;
    // All three properties are read together, so the widgets below are set from one consistent
    // snapshot.
    g_object_get(manager, "adding-subscriptions", &adding, "has-subscriptions", &has_subscriptions, "has-servers",
                 &has_servers, nullptr);
    // The group shows while an add is pending even with no rows yet; the scroller only once there
    // are rows.
    gtk_widget_set_visible(GTK_WIDGET(self->subscriptions_group), has_subscriptions || adding > 0);
    gtk_widget_set_visible(self->subscriptions_scroller, has_subscriptions);
    gtk_widget_set_visible(GTK_WIDGET(self->adding_spinner), adding > 0);
    // For example, adding = 3 picks the plural form and fills it in as "Adding 3 subscriptions…";
    // with none pending the description is cleared by passing null.
    const std::string description =
        adding > 0 ? i18n::fill(i18n::tr_n("Adding a subscription…", "Adding %n subscriptions…", adding), "%n",
                                std::to_string(adding))
                   : std::string();
    adw_preferences_group_set_description(self->subscriptions_group, description.empty() ? nullptr : description.c_str());
    // The "empty" page shows only when there is no server and no add is running.
    gtk_stack_set_visible_child_name(self->stack, has_servers || adding > 0 ? "main" : "empty");
    // std::exchange stores the new count and returns the old one, so the page is brought forward
    // only when the count grows: 1 to 2 switches, 2 to 1 or 2 to 2 does not.
    if (adding > std::exchange(self->impl->adds_shown, adding)) {
        adw_view_stack_set_visible_child_name(self->narrow_pages, "subscriptions");
    }
}

// What shows or copies a stored value waits for the store to be read: until then it would give
// the defaults.
void on_store_loaded(GObject* manager, GParamSpec*, gpointer window) {
    gboolean loaded = FALSE;
    g_object_get(manager, "loaded", &loaded, nullptr);
    // win.copy-env stays disabled until the store is read; window_new calls this once so the
    // action matches a manager that loaded earlier.
    gtk_widget_action_set_enabled(GTK_WIDGET(window), "win.copy-env", loaded);
}

// ---- the status line ----

std::string status_text(VelmoraWindow* self) {
    char* text = nullptr;
    // A string property read with g_object_get comes back as a newly allocated copy, which is
    // freed after being copied into the std::string; null becomes "".
    g_object_get(self->impl->manager.get(), "status-text", &text, nullptr);
    std::string owned = text ? text : "";
    g_free(text);
    return owned;
}

// The problem whose sentence the status line shows: the one last told on a toast, or the
// manager's last (the window may have been opened after a connection failed).
std::optional<ToldProblem> status_problem(VelmoraWindow* self) {
    if (!self->impl->manager) return std::nullopt;
    const std::string status = status_text(self);
    if (status.empty()) return std::nullopt;
    // The problem last told on a toast wins while its message is still the status text; one whose
    // message no longer matches is passed over.
    if (self->impl->problem && self->impl->problem->message == status) return self->impl->problem;
    std::optional<ToldProblem> last = window::manager_problem(window::manager_of(self));
    if (last && last->message == status) return last;
    // A status that is no known problem's message gives nothing, which hides the Details button.
    return std::nullopt;
}

void update_status_details(VelmoraWindow* self) {
    // The button and the action are switched together, so a hidden button also means a disabled
    // action.
    const bool told = status_problem(self).has_value();
    gtk_widget_set_visible(GTK_WIDGET(self->status_details_button), told);
    gtk_widget_action_set_enabled(GTK_WIDGET(self), "win.show-status-details", told);
}

void on_status_changed(GObject*, GParamSpec*, gpointer window) { update_status_details(VELMORA_WINDOW(window)); }

void action_show_status_details(GtkWidget* widget, const char*, GVariant*) {
    auto* self = VELMORA_WINDOW(widget);
    // The problem is looked up again at click time, since the status may have changed after the
    // button was shown.
    if (const auto problem = status_problem(self)) {
        window_show_problem_details(self, problem->title.c_str(), problem->message.c_str());
    }
}

// ---- template callbacks ----

void on_connect_clicked(VelmoraWindow* self, GtkButton*) {
    ConnectionManager& manager = window::manager_of(self);
    // While busy the button reads "Cancel" (see connect_view), so busy disconnects just as
    // connected does.
    if (manager.connected() || manager.busy()) {
        manager.disconnect();
    } else {
        manager.connect();
    }
}

// Maps a toggle name to its index in `names`, cast to Value: names[i] becomes Value(i). A null
// name (no active toggle) or an unknown one gives nothing.
template <typename Value, std::size_t N>
std::optional<Value> value_named(const std::array<std::string_view, N>& names, const char* name) {
    if (!name) return std::nullopt;
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) return static_cast<Value>(i);
    }
    return std::nullopt;
}

// The apply mode and the route preset: the manager stores them and lets a session follow.
template <typename Value, std::size_t N>
void on_choice_changed(VelmoraWindow* self, AdwToggleGroup* group, const std::array<std::string_view, N>& names,
                       void (ConnectionManager::*set)(Value)) {
    if (!self->impl->manager) return;  // the template's own initial state
    // Insensitive while the store is read: the change is the manager's default shown by the
    // binding, not the user's choice, and must not be stored over the stored one.
    if (!window::manager_of(self).loaded()) return;
    const char* name = adw_toggle_group_get_active_name(group);
    const std::optional<Value> value = value_named<Value>(names, name);
    // No active toggle or an unknown name leaves the stored value untouched.
    if (!value) return;
    (window::manager_of(self).*set)(*value);
}

void on_mode_changed(VelmoraWindow* self, GParamSpec*, AdwToggleGroup* group) {
    // Index i in apply_mode_texts is stored as ApplyMode(i) through value_named.
    on_choice_changed<ApplyMode>(self, group, apply_mode_texts, &ConnectionManager::set_apply_mode);
}

void on_route_changed(VelmoraWindow* self, GParamSpec*, AdwToggleGroup* group) {
    on_choice_changed<RoutePreset>(self, group, route_preset_texts, &ConnectionManager::set_route_preset);
}

void on_test_all_clicked(VelmoraWindow* self, GtkButton*) { window::manager_of(self).test_all(); }

void on_auto_toggled(VelmoraWindow* self, GParamSpec*, GtkSwitch* toggle) {
    if (!self->impl->manager || !window::manager_of(self).loaded()) return;  // as for the choices above
    window::manager_of(self).set_auto_select(gtk_switch_get_active(toggle) != FALSE);
}

void on_server_activated(VelmoraWindow* self, guint position, GtkListView* list) {
    GListModel* model = G_LIST_MODEL(gtk_list_view_get_model(list));
    // g_list_model_get_item returns a new reference; adopting it releases that reference when
    // `item` leaves scope.
    ObjectRef<GObject> item = ObjectRef<GObject>::adopt(static_cast<GObject*>(g_list_model_get_item(model, position)));
    // A null item or one that is not a server object is ignored.
    if (!item || !VELMORA_IS_SERVER_OBJECT(item.get())) return;
    window::manager_of(self).select_server(server_object::id(VELMORA_SERVER_OBJECT(item.get())));
}

// ---- toasts ----

void add_toast(VelmoraToaster* toaster, const char* title) { window_show_toast(VELMORA_WINDOW(toaster), title ? title : ""); }

// Null title or message become "", since a std::string cannot be built from a null pointer.
void add_problem(VelmoraToaster* toaster, const char* title, const char* message) {
    window_show_problem(VELMORA_WINDOW(toaster), title ? title : "", message ? message : "");
}

// Fills the toaster interface, so code holding a toaster can post toasts and problems to this
// window.
void toaster_init(VelmoraToasterInterface* iface) {
    iface->add_toast = add_toast;
    iface->add_problem = add_problem;
}

void show_problem_details(AdwToast* toast, gpointer window) {
    // The title and message are the copies add_detailed_toast stored on this toast; they live as
    // long as the toast does.
    const auto* title = static_cast<const char*>(g_object_get_data(G_OBJECT(toast), "velmora-title"));
    const auto* message = static_cast<const char*>(g_object_get_data(G_OBJECT(toast), "velmora-message"));
    window_show_problem_details(VELMORA_WINDOW(window), title, message);
}

}  // namespace

namespace window {

// Expects the manager to be attached; callers that may run earlier check impl->manager first.
ConnectionManager& manager_of(VelmoraWindow* window) { return ConnectionManager::of(window->impl->manager.get()); }

ConnectView connect_view(bool connected, bool busy) {
    // Connected is checked before busy: connected=false, busy=true gives "Cancel" with the stop
    // icon and destructive style; only the connected case sets success.
    if (connected) {
        return {"Disconnect", "network-vpn-disabled-symbolic", "network-vpn-symbolic", "destructive-action", true};
    }
    if (busy) return {"Cancel", "process-stop-symbolic", "network-vpn-acquiring-symbolic", "destructive-action", false};
    return {"Connect", "network-vpn-symbolic", "network-vpn-disconnected-symbolic", "suggested-action", false};
}

}  // namespace window
}  // namespace velmora::app

using namespace velmora;
using namespace velmora::app;

// Registers the final window type, derived from AdwApplicationWindow and implementing the toaster
// interface.
G_DEFINE_FINAL_TYPE_WITH_CODE(VelmoraWindow, velmora_window, ADW_TYPE_APPLICATION_WINDOW,
                              G_IMPLEMENT_INTERFACE(VELMORA_TYPE_TOASTER, toaster_init))

static void velmora_window_constructed(GObject* object) {
    G_OBJECT_CLASS(velmora_window_parent_class)->constructed(object);
    auto* self = VELMORA_WINDOW(object);

    GApplication* application = g_application_get_default();
    const char* app_id = application ? g_application_get_application_id(application) : nullptr;
    // Without a default application or an id, a fixed id is used both for the status page icon and
    // as the GSettings schema id.
    if (!app_id) app_id = "org.korvath.Velmora";
    // The icon name is the id with "-symbolic" appended.
    adw_status_page_set_icon_name(self->status_page, (std::string(app_id) + "-symbolic").c_str());

    self->impl->settings = ObjectRef<GSettings>::adopt(g_settings_new(app_id));
    // G_SETTINGS_BIND_DEFAULT binds both ways: the stored size and maximized state are applied now
    // and written back as they change.
    g_settings_bind(self->impl->settings.get(), "window-width", self, "default-width", G_SETTINGS_BIND_DEFAULT);
    g_settings_bind(self->impl->settings.get(), "window-height", self, "default-height", G_SETTINGS_BIND_DEFAULT);
    g_settings_bind(self->impl->settings.get(), "window-maximized", self, "maximized", G_SETTINGS_BIND_DEFAULT);

    GtkEventController* shortcuts = gtk_shortcut_controller_new();
    // Global scope makes Ctrl+V fire wherever the focus is inside the window.
    gtk_shortcut_controller_set_scope(GTK_SHORTCUT_CONTROLLER(shortcuts), GTK_SHORTCUT_SCOPE_GLOBAL);
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(shortcuts),
        gtk_shortcut_new(gtk_shortcut_trigger_parse_string("<Control>v"),
                         gtk_callback_action_new(window::on_paste_shortcut, nullptr, nullptr)));
    // The window takes ownership of the controller, so no unref follows.
    gtk_widget_add_controller(GTK_WIDGET(self), shortcuts);
}

static void velmora_window_dispose(GObject* object) {
    auto* self = VELMORA_WINDOW(object);
    if (self->impl) {
        // Pending tasks are cancelled before the template children go away, so none completes into
        // a window being torn down.
        self->impl->tasks.cancel_all();
        self->impl->settings.reset();
    }
    // Releases the template's children and clears the bound pointers before the parent's dispose.
    gtk_widget_dispose_template(GTK_WIDGET(object), VELMORA_TYPE_WINDOW);
    G_OBJECT_CLASS(velmora_window_parent_class)->dispose(object);
}

static void velmora_window_finalize(GObject* object) {
    // The impl allocated in velmora_window_init is freed here, after dispose has run.
    delete VELMORA_WINDOW(object)->impl;
    G_OBJECT_CLASS(velmora_window_parent_class)->finalize(object);
}

static void velmora_window_class_init(VelmoraWindowClass* klass) {
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    object_class->constructed = velmora_window_constructed;
    object_class->dispose = velmora_window_dispose;
    object_class->finalize = velmora_window_finalize;

    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    // Every child bound below must exist in window.ui under that name; velmora_window_init checks
    // each with its expected type.
    gtk_widget_class_set_template_from_resource(widget_class, "/org/korvath/Velmora/ui/window.ui");
    gtk_widget_class_bind_template_child(widget_class, VelmoraWindow, toolbar_view);
    gtk_widget_class_bind_template_child(widget_class, VelmoraWindow, toast_overlay);
    gtk_widget_class_bind_template_child(widget_class, VelmoraWindow, stack);
    gtk_widget_class_bind_template_child(widget_class, VelmoraWindow, status_page);
    gtk_widget_class_bind_template_child(widget_class, VelmoraWindow, status_icon);
    gtk_widget_class_bind_template_child(widget_class, VelmoraWindow, server_label);
    gtk_widget_class_bind_template_child(widget_class, VelmoraWindow, flag_label);
    gtk_widget_class_bind_template_child(widget_class, VelmoraWindow, status_label);
    gtk_widget_class_bind_template_child(widget_class, VelmoraWindow, status_details_button);
    gtk_widget_class_bind_template_child(widget_class, VelmoraWindow, traffic_label);
    gtk_widget_class_bind_template_child(widget_class, VelmoraWindow, progress_bar);
    gtk_widget_class_bind_template_child(widget_class, VelmoraWindow, connect_button);
    gtk_widget_class_bind_template_child(widget_class, VelmoraWindow, connect_content);
    gtk_widget_class_bind_template_child(widget_class, VelmoraWindow, mode_group);
    gtk_widget_class_bind_template_child(widget_class, VelmoraWindow, route_group);
    gtk_widget_class_bind_template_child(widget_class, VelmoraWindow, servers_list);
    gtk_widget_class_bind_template_child(widget_class, VelmoraWindow, subscriptions_group);
    gtk_widget_class_bind_template_child(widget_class, VelmoraWindow, subscriptions_scroller);
    gtk_widget_class_bind_template_child(widget_class, VelmoraWindow, subscriptions_list);
    gtk_widget_class_bind_template_child(widget_class, VelmoraWindow, adding_spinner);
    gtk_widget_class_bind_template_child(widget_class, VelmoraWindow, narrow_pages);
    gtk_widget_class_bind_template_child(widget_class, VelmoraWindow, test_all_button);
    gtk_widget_class_bind_template_child(widget_class, VelmoraWindow, auto_switch);
    gtk_widget_class_bind_template_callback(widget_class, on_connect_clicked);
    gtk_widget_class_bind_template_callback(widget_class, on_mode_changed);
    gtk_widget_class_bind_template_callback(widget_class, on_route_changed);
    gtk_widget_class_bind_template_callback(widget_class, on_test_all_clicked);
    gtk_widget_class_bind_template_callback(widget_class, on_auto_toggled);
    gtk_widget_class_bind_template_callback(widget_class, on_server_activated);

    // Actions are installed for the class; win.show-status-details is disabled per window in
    // velmora_window_init until a problem is told.
    gtk_widget_class_install_action(widget_class, "win.add-server", nullptr, window::action_add_server);
    gtk_widget_class_install_action(widget_class, "win.copy-env", nullptr, window::action_copy_env);
    gtk_widget_class_install_action(widget_class, "win.show-log", nullptr, window::action_show_log);
    gtk_widget_class_install_action(widget_class, "win.show-connections", nullptr, window::action_show_connections);
    gtk_widget_class_install_action(widget_class, "win.import-file", nullptr, window::action_import_file);
    gtk_widget_class_install_action(widget_class, "win.show-status-details", nullptr, action_show_status_details);
}

static void velmora_window_init(VelmoraWindow* self) {
    // The impl exists before the template is built, since template callbacks may fire while it is
    // built and they read impl->manager, which is still null and makes them return.
    self->impl = new WindowImpl{};
    // Registers the server object type before the template is read, so it can be found by name.
    g_type_ensure(VELMORA_TYPE_SERVER_OBJECT);
    gtk_widget_init_template(GTK_WIDGET(self));
    constexpr const char* name = "window.ui";
    // Each child bound in class_init is checked against its expected type, named after the
    // template file.
    require_child(name, self->toolbar_view, ADW_TYPE_TOOLBAR_VIEW, "toolbar_view");
    require_child(name, self->toast_overlay, ADW_TYPE_TOAST_OVERLAY, "toast_overlay");
    require_child(name, self->stack, GTK_TYPE_STACK, "stack");
    require_child(name, self->status_page, ADW_TYPE_STATUS_PAGE, "status_page");
    require_child(name, self->status_icon, GTK_TYPE_IMAGE, "status_icon");
    require_child(name, self->server_label, GTK_TYPE_LABEL, "server_label");
    require_child(name, self->flag_label, GTK_TYPE_LABEL, "flag_label");
    require_child(name, self->status_label, GTK_TYPE_LABEL, "status_label");
    require_child(name, self->status_details_button, GTK_TYPE_BUTTON, "status_details_button");
    require_child(name, self->traffic_label, GTK_TYPE_LABEL, "traffic_label");
    require_child(name, self->progress_bar, GTK_TYPE_PROGRESS_BAR, "progress_bar");
    require_child(name, self->connect_button, GTK_TYPE_BUTTON, "connect_button");
    require_child(name, self->connect_content, ADW_TYPE_BUTTON_CONTENT, "connect_content");
    require_child(name, self->mode_group, ADW_TYPE_TOGGLE_GROUP, "mode_group");
    require_child(name, self->route_group, ADW_TYPE_TOGGLE_GROUP, "route_group");
    require_child(name, self->servers_list, GTK_TYPE_LIST_VIEW, "servers_list");
    require_child(name, self->subscriptions_group, ADW_TYPE_PREFERENCES_GROUP, "subscriptions_group");
    require_child(name, self->subscriptions_scroller, GTK_TYPE_SCROLLED_WINDOW, "subscriptions_scroller");
    require_child(name, self->subscriptions_list, GTK_TYPE_LIST_BOX, "subscriptions_list");
    require_child(name, self->adding_spinner, ADW_TYPE_SPINNER, "adding_spinner");
    require_child(name, self->narrow_pages, ADW_TYPE_VIEW_STACK, "narrow_pages");
    require_child(name, self->test_all_button, GTK_TYPE_BUTTON, "test_all_button");
    require_child(name, self->auto_switch, GTK_TYPE_SWITCH, "auto_switch");
    // Off until a told problem matches the status; window_new recomputes it.
    gtk_widget_action_set_enabled(GTK_WIDGET(self), "win.show-status-details", FALSE);
}

namespace velmora::app {

VelmoraWindow* window_new(GtkApplication* application, VelmoraConnectionManager* manager) {
    auto* self = VELMORA_WINDOW(g_object_new(VELMORA_TYPE_WINDOW, "application", application, nullptr));
    // The manager is stored before anything below, since the handlers run during setup read
    // impl->manager.
    self->impl->manager = ObjectRef<VelmoraConnectionManager>::share(manager);

    bind(manager, "selected-name", self->server_label, "label");
    bind(manager, "selected-flag", self->flag_label, "label");
    // The flag label hides when the manager has no flag text.
    bind(manager, "selected-flag", self->flag_label, "visible", text_to_visible);
    bind(manager, "status-text", self->status_label, "label");
    // g_signal_connect_object disconnects the handler when the window is finalized, so the manager
    // never calls into a freed window.
    g_signal_connect_object(manager, "notify::status-text", G_CALLBACK(on_status_changed), self, G_CONNECT_DEFAULT);
    // Synced once now, since the manager may already show a problem.
    update_status_details(self);
    bind(manager, "traffic-text", self->traffic_label, "label");
    bind(manager, "traffic-text", self->traffic_label, "visible", text_to_visible);
    bind(manager, "progress", self->progress_bar, "fraction", clamp_fraction);
    bind(manager, "progress-visible", self->progress_bar, "visible");
    // One-way: the manager's choice drives the toggle; the user's choice goes back through
    // on_mode_changed and on_route_changed, which ignore it until the store is loaded.
    bind(manager, "apply-mode", self->mode_group, "active-name", text_to_choice);
    bind(manager, "route-preset", self->route_group, "active-name", text_to_choice);
    // The stored choices arrive with the store; a switch flipped before would show a default.
    bind(manager, "loaded", self->mode_group, "sensitive");
    bind(manager, "loaded", self->route_group, "sensitive");
    bind(manager, "loaded", self->auto_switch, "sensitive");
    g_signal_connect_object(manager, "notify::loaded", G_CALLBACK(on_store_loaded), self, G_CONNECT_DEFAULT);
    // Run once so the action matches the current load state, not only later changes.
    on_store_loaded(G_OBJECT(manager), nullptr, self);

    g_signal_connect_object(manager, "notify::connected", G_CALLBACK(on_connection_state), self, G_CONNECT_DEFAULT);
    g_signal_connect_object(manager, "notify::busy", G_CALLBACK(on_connection_state), self, G_CONNECT_DEFAULT);
    // Synced once now for a manager that is already connected or busy.
    update_connect_button(self);
    g_signal_connect_object(manager, "failed", G_CALLBACK(window::on_manager_failed), self, G_CONNECT_DEFAULT);

    ConnectionManager& connection = ConnectionManager::of(manager);
    // The no-selection model takes ownership of the attached model; the list view holds its own
    // reference to it, so the local one is dropped next.
    GtkNoSelection* selection =
        gtk_no_selection_new(gradual_list::attach(connection.servers(), GTK_WIDGET(self->servers_list)));
    gtk_list_view_set_model(self->servers_list, GTK_SELECTION_MODEL(selection));
    g_object_unref(selection);
    GtkListItemFactory* factory = window::server_row_factory(self);
    gtk_list_view_set_factory(self->servers_list, factory);
    // The list view keeps its own reference to the factory.
    g_object_unref(factory);
    // Each subscription row is built by build_subscription_row with this window as its data.
    gtk_list_box_bind_model(self->subscriptions_list, connection.subscriptions(), window::build_subscription_row, self,
                            nullptr);

    // One handler reacts to all three properties it reads.
    for (const char* signal : {"notify::adding-subscriptions", "notify::has-subscriptions", "notify::has-servers"}) {
        g_signal_connect_object(manager, signal, G_CALLBACK(on_subscription_adds), self, G_CONNECT_DEFAULT);
    }
    // Seeded with the current count so an add already running when the window opens does not
    // switch the narrow page.
    self->impl->adds_shown = connection.subscription_adds();
    on_subscription_adds(G_OBJECT(manager), nullptr, self);
    bind(manager, "auto-select", self->auto_switch, "active");
    // The test button is insensitive while a test runs, through the inverted boolean.
    bind(manager, "testing", self->test_all_button, "sensitive", nullptr, G_BINDING_INVERT_BOOLEAN);
    return self;
}

VelmoraConnectionManager* window_manager(VelmoraWindow* window) { return window->impl->manager.get(); }

void window_show_toast(VelmoraWindow* window, std::string_view title) {
    const std::string text(title);
    // The toast is built with its title as plain text and handed to add_toast, which also records
    // the title.
    window::add_toast(window, window::plain_toast(text), text);
}

void window_show_problem(VelmoraWindow* window, const std::string& title, const std::string& message) {
    // The sentence is too long for a toast at the window's narrow widths: the toast shows a short
    // title in the warning colour, so that it does not read like the success toasts, and the
    // whole sentence is one click away (the notification carries it too).
    window::add_detailed_toast(window, title, message, true);
    // Remembered so status_problem can match it against the status text and the Details button can
    // show it again.
    window->impl->problem = ToldProblem{title, message};
    update_status_details(window);
}

void window_show_success(VelmoraWindow* window, const std::string& title, const std::string& message) {
    window::add_detailed_toast(window, title, message, false);
}

void window_show_problem_details(VelmoraWindow* window, const char* title, const char* message) {
    // An alert with a single Close response, presented over this window.
    AdwDialog* alert = adw_alert_dialog_new(title, message);
    adw_alert_dialog_add_response(ADW_ALERT_DIALOG(alert), "close", i18n::tr("_Close").c_str());
    adw_dialog_present(alert, GTK_WIDGET(window));
}

namespace window {

void add_detailed_toast(VelmoraWindow* window, const std::string& title, const std::string& message, bool warning) {
    // The empty title is never shown: the custom title label set below replaces it.
    AdwToast* toast = adw_toast_new("");
    GtkWidget* label = gtk_label_new(title.c_str());
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    // Only problems are marked in the warning colour; success toasts use the same layout without
    // it.
    if (warning) gtk_widget_add_css_class(label, "warning");
    adw_toast_set_custom_title(toast, label);
    adw_toast_set_button_label(toast, i18n::tr("_Details").c_str());
    // Copies of both strings stay on the toast and are freed with it; show_problem_details reads
    // them back.
    g_object_set_data_full(G_OBJECT(toast), "velmora-title", g_strdup(title.c_str()), g_free);
    g_object_set_data_full(G_OBJECT(toast), "velmora-message", g_strdup(message.c_str()), g_free);
    // Connected with the window as object, so the handler is dropped if the window goes first.
    g_signal_connect_object(toast, "button-clicked", G_CALLBACK(show_problem_details), window, G_CONNECT_DEFAULT);
    // A problem stays until the user dismisses it: one that left by itself after a few seconds
    // went unseen by a user who had looked away during a long add.
    if (warning) adw_toast_set_timeout(toast, 0);
    // Success toasts keep the default timeout.
    add_toast(window, toast, title);
}

AdwToast* plain_toast(const std::string& title) {
    AdwToast* toast = adw_toast_new("");
    // Titles come from links and remote servers: shown as they are, never parsed as markup.
    adw_toast_set_use_markup(toast, FALSE);
    adw_toast_set_title(toast, title.c_str());
    return toast;
}

void add_toast(VelmoraWindow* window, AdwToast* toast, const std::string& title) {
    auto& toasts = window->impl->toasts;
    // The title is recorded before the toast is shown; trimming after the push keeps at most
    // kept_toasts titles, oldest first.
    toasts.push_back(title);
    adw_toast_overlay_add_toast(window->toast_overlay, toast);
    if (toasts.size() > kept_toasts) toasts.pop_front();
}

}  // namespace window

std::vector<std::string> window_toasts(VelmoraWindow* window) {
    // A copy of the recorded titles, oldest first.
    return {window->impl->toasts.begin(), window->impl->toasts.end()};
}

}  // namespace velmora::app
