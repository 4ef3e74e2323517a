// The GObject side of the manager: its type, properties, signals and life cycle.
#include <cfloat>
#include <new>

#include "connection.hpp"
#include "connection_private.hpp"
#include "log.hpp"

// The instance struct. `impl` is the C++ side of the manager: made in instance init, deleted in
// finalize and set to null there. Every accessor below dereferences it, so none of them may run
// after finalize.
struct _VelmoraConnectionManager {
    GObject parent_instance;
    velmora::ConnectionManager* impl;
};

// Defines the GType as final, so it cannot be subclassed. It also defines
// `velmora_connection_manager_parent_class`, which dispose and finalize chain up to, and it
// requires the class_init and instance init functions further down.
G_DEFINE_FINAL_TYPE(VelmoraConnectionManager, velmora_connection_manager, G_TYPE_OBJECT)

namespace velmora {

namespace connection_detail {

// Signal ids, indexed by the `Signal` enum of connection_private.hpp so the manager's other source
// files can emit them. They are filled in by class_init and stay zero until the class is first
// initialised.
guint signals[N_SIGNALS];

// Looks the named logger up on each call rather than caching it here.
std::shared_ptr<spdlog::logger> logger() { return log::get("velmora::connection"); }

}  // namespace connection_detail

// Reaches the private parts of the implementation for the GObject callbacks below.
struct ManagerAccess {
    // A reference into the live implementation, valid only while `impl` is non-null; the property
    // callbacks read and write the cached values through it.
    static ManagerProperties& props(VelmoraConnectionManager* self) { return self->impl->props_; }
    // Runs from instance init, so the implementation gets its back pointer to the object before
    // any load starts.
    static ConnectionManager* make(VelmoraConnectionManager* self) { return new ConnectionManager(self); }
    static void destroy(ConnectionManager* impl) { delete impl; }
    static void load(ConnectionManager& impl, ManagerOptions options) { impl.load(std::move(options)); }
    static void load_in_background(ConnectionManager& impl, ManagerOptions options) {
        impl.load_in_background(std::move(options));
    }
};

}  // namespace velmora

namespace {

using velmora::ManagerAccess;
using velmora::connection_detail::signals;

// GObject rejects property id 0, hence `PROP_0`. `N_PROPERTIES` sizes the spec array, whose slot 0
// stays null as `g_object_class_install_properties` expects.
enum Property : guint { PROP_0, PROP_CONNECTED, PROP_BUSY, PROP_STATUS_TEXT, PROP_PROGRESS, PROP_PROGRESS_VISIBLE,
                        PROP_SELECTED_NAME, PROP_HAS_SERVERS, PROP_APPLY_MODE, PROP_TRAFFIC_TEXT, PROP_ROUTE_PRESET,
                        PROP_AUTO_SELECT, PROP_TESTING, PROP_HAS_SUBSCRIPTIONS, PROP_SELECTED_FLAG, PROP_LOADED,
                        PROP_ADDING_SUBSCRIPTIONS, N_PROPERTIES };

GParamSpec* properties[N_PROPERTIES];

// A string property set to null arrives as a null pointer; mapping it to "" keeps the cached
// `std::string` fields valid.
std::string text_of(const GValue* value) {
    const char* text = g_value_get_string(value);
    return text != nullptr ? text : "";
}

// Only writes the cached value. GObject emits `notify` after this returns, because no property is
// flagged for explicit notification. Booleans are tested against FALSE, so any non-zero gboolean
// is stored as true.
void manager_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    auto& p = ManagerAccess::props(VELMORA_CONNECTION_MANAGER(object));
    switch (id) {
        case PROP_CONNECTED: p.connected = g_value_get_boolean(value) != FALSE; break;
        case PROP_BUSY: p.busy = g_value_get_boolean(value) != FALSE; break;
        case PROP_STATUS_TEXT: p.status_text = text_of(value); break;
        case PROP_PROGRESS: p.progress = g_value_get_double(value); break;
        case PROP_PROGRESS_VISIBLE: p.progress_visible = g_value_get_boolean(value) != FALSE; break;
        case PROP_SELECTED_NAME: p.selected_name = text_of(value); break;
        case PROP_HAS_SERVERS: p.has_servers = g_value_get_boolean(value) != FALSE; break;
        case PROP_APPLY_MODE: p.apply_mode = text_of(value); break;
        case PROP_TRAFFIC_TEXT: p.traffic_text = text_of(value); break;
        case PROP_ROUTE_PRESET: p.route_preset = text_of(value); break;
        case PROP_AUTO_SELECT: p.auto_select = g_value_get_boolean(value) != FALSE; break;
        case PROP_TESTING: p.testing = g_value_get_boolean(value) != FALSE; break;
        case PROP_HAS_SUBSCRIPTIONS: p.has_subscriptions = g_value_get_boolean(value) != FALSE; break;
        case PROP_SELECTED_FLAG: p.selected_flag = text_of(value); break;
        case PROP_LOADED: p.loaded = g_value_get_boolean(value) != FALSE; break;
        case PROP_ADDING_SUBSCRIPTIONS: p.adding_subscriptions = g_value_get_uint(value); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

// `g_value_set_string` copies the text, so the GValue never points into the cached `std::string`,
// which a later set may replace.
void manager_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    const auto& p = ManagerAccess::props(VELMORA_CONNECTION_MANAGER(object));
    switch (id) {
        case PROP_CONNECTED: g_value_set_boolean(value, p.connected); break;
        case PROP_BUSY: g_value_set_boolean(value, p.busy); break;
        case PROP_STATUS_TEXT: g_value_set_string(value, p.status_text.c_str()); break;
        case PROP_PROGRESS: g_value_set_double(value, p.progress); break;
        case PROP_PROGRESS_VISIBLE: g_value_set_boolean(value, p.progress_visible); break;
        case PROP_SELECTED_NAME: g_value_set_string(value, p.selected_name.c_str()); break;
        case PROP_HAS_SERVERS: g_value_set_boolean(value, p.has_servers); break;
        case PROP_APPLY_MODE: g_value_set_string(value, p.apply_mode.c_str()); break;
        case PROP_TRAFFIC_TEXT: g_value_set_string(value, p.traffic_text.c_str()); break;
        case PROP_ROUTE_PRESET: g_value_set_string(value, p.route_preset.c_str()); break;
        case PROP_AUTO_SELECT: g_value_set_boolean(value, p.auto_select); break;
        case PROP_TESTING: g_value_set_boolean(value, p.testing); break;
        case PROP_HAS_SUBSCRIPTIONS: g_value_set_boolean(value, p.has_subscriptions); break;
        case PROP_SELECTED_FLAG: g_value_set_string(value, p.selected_flag.c_str()); break;
        case PROP_LOADED: g_value_set_boolean(value, p.loaded); break;
        case PROP_ADDING_SUBSCRIPTIONS: g_value_set_uint(value, p.adding_subscriptions); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

// Dispose can run more than once; `impl` is still present here because only finalize clears it.
// The pending save is handed over before tasks are cancelled, so the edits it holds still reach
// the writer. Chaining to the parent comes last.
void manager_dispose(GObject* object) {
    // A save still waiting for its iteration is handed to the writer now; its write goes on.
    if (auto* impl = VELMORA_CONNECTION_MANAGER(object)->impl) {
        impl->finish_pending_save_request();
        // Nothing started for this manager runs another step once it is being torn down.
        impl->cancel_tasks();
    }
    G_OBJECT_CLASS(velmora_connection_manager_parent_class)->dispose(object);
}

// Runs once, after dispose. Setting `impl` to null makes a late dispose call skip its work instead
// of touching freed memory.
void manager_finalize(GObject* object) {
    auto* self = VELMORA_CONNECTION_MANAGER(object);
    ManagerAccess::destroy(self->impl);
    self->impl = nullptr;
    G_OBJECT_CLASS(velmora_connection_manager_parent_class)->finalize(object);
}

// A read-write string property with a null default; `text_of` turns that null into "" when it is
// set.
GParamSpec* text_property(const char* name) {
    return g_param_spec_string(name, nullptr, nullptr, nullptr,
                               static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
}

// A read-write boolean property defaulting to FALSE. "loaded" is built separately below because it
// defaults to TRUE.
GParamSpec* flag_property(const char* name) {
    return g_param_spec_boolean(name, nullptr, nullptr, FALSE,
                                static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
}

}  // namespace

// Runs once per type, before the first instance is made. Properties and signals are registered
// here, so `signals` and `properties` are usable only after some instance, or a class reference,
// exists.
static void velmora_connection_manager_class_init(VelmoraConnectionManagerClass* klass) {
    auto* object_class = G_OBJECT_CLASS(klass);
    object_class->set_property = manager_set_property;
    object_class->get_property = manager_get_property;
    object_class->dispose = manager_dispose;
    object_class->finalize = manager_finalize;

    // No G_PARAM_EXPLICIT_NOTIFY: every set notifies, also when the value stays the same.
    properties[PROP_CONNECTED] = flag_property("connected");
    properties[PROP_BUSY] = flag_property("busy");
    properties[PROP_STATUS_TEXT] = text_property("status-text");
    // Any finite double is accepted and the default is 0; clamping, if any, is up to the code that
    // sets it.
    properties[PROP_PROGRESS] = g_param_spec_double("progress", nullptr, nullptr, -DBL_MAX, DBL_MAX, 0.0,
                                                    static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
    properties[PROP_PROGRESS_VISIBLE] = flag_property("progress-visible");
    properties[PROP_SELECTED_NAME] = text_property("selected-name");
    properties[PROP_HAS_SERVERS] = flag_property("has-servers");
    properties[PROP_APPLY_MODE] = text_property("apply-mode");
    properties[PROP_TRAFFIC_TEXT] = text_property("traffic-text");
    properties[PROP_ROUTE_PRESET] = text_property("route-preset");
    properties[PROP_AUTO_SELECT] = flag_property("auto-select");
    properties[PROP_TESTING] = flag_property("testing");
    properties[PROP_HAS_SUBSCRIPTIONS] = flag_property("has-subscriptions");
    properties[PROP_SELECTED_FLAG] = text_property("selected-flag");
    // False while the store is being read: widgets that show or change stored values wait for it.
    properties[PROP_LOADED] = g_param_spec_boolean("loaded", nullptr, nullptr, TRUE,
                                                   static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
    // Subscriptions being added, from the start of the download until their rows are in the list
    // or the add was refused: the window shows the work, which may take half a minute.
    properties[PROP_ADDING_SUBSCRIPTIONS] = g_param_spec_uint("adding-subscriptions", nullptr, nullptr, 0, G_MAXUINT, 0,
                                                              static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
    g_object_class_install_properties(object_class, N_PROPERTIES, properties);

    // None of the four signals has a class handler (offset 0) or an accumulator. "failed" carries
    // no argument, "log-line" a string, "access-event" one access-event box, and "notification"
    // two strings and a boolean.
    const GType type = G_TYPE_FROM_CLASS(klass);
    signals[velmora::connection_detail::SIGNAL_FAILED] =
        g_signal_new("failed", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
    signals[velmora::connection_detail::SIGNAL_LOG_LINE] =
        g_signal_new("log-line", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1, G_TYPE_STRING);
    signals[velmora::connection_detail::SIGNAL_ACCESS_EVENT] =
        g_signal_new("access-event", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1,
                     VELMORA_TYPE_ACCESS_EVENT_BOX);
    signals[velmora::connection_detail::SIGNAL_NOTIFICATION] =
        g_signal_new("notification", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 3,
                     G_TYPE_STRING, G_TYPE_STRING, G_TYPE_BOOLEAN);
}

// Instance init runs inside `g_object_new`, so both `create` functions below find `impl` ready
// before they call load.
static void velmora_connection_manager_init(VelmoraConnectionManager* self) {
    self->impl = ManagerAccess::make(self);
}

namespace velmora {

// The default options with the synchronous load.
VelmoraConnectionManager* ConnectionManager::create() { return create(ManagerOptions{}); }

// The store is read before this returns, so the caller gets a loaded manager plus the full
// reference from `g_object_new`, which it owns.
VelmoraConnectionManager* ConnectionManager::create(ManagerOptions options) {
    auto* manager = VELMORA_CONNECTION_MANAGER(g_object_new(VELMORA_TYPE_CONNECTION_MANAGER, nullptr));
    ManagerAccess::load(*manager->impl, std::move(options));
    return manager;
}

// Returns before the store is read: the read goes on in the background, and the "loaded" property
// tells widgets when stored values may be used.
VelmoraConnectionManager* ConnectionManager::create_loading(ManagerOptions options) {
    auto* manager = VELMORA_CONNECTION_MANAGER(g_object_new(VELMORA_TYPE_CONNECTION_MANAGER, nullptr));
    ManagerAccess::load_in_background(*manager->impl, std::move(options));
    return manager;
}

// Does no check: `manager` must be a live instance whose finalize has not run.
ConnectionManager& ConnectionManager::of(VelmoraConnectionManager* manager) { return *manager->impl; }

// These read the cached property values directly, without a GValue round trip.
bool ConnectionManager::connected() const { return props_.connected; }
bool ConnectionManager::busy() const { return props_.busy; }
bool ConnectionManager::testing() const { return props_.testing; }

// Going through `g_object_set` instead of writing `props_` directly makes GObject emit `notify`
// for the property, even when the value is unchanged. The assertion requires `borrows_` to be zero
// at every such set.
void ConnectionManager::set_bool(const char* property, bool value) {
    g_assert(borrows_ == 0);
    g_object_set(self_, property, static_cast<gboolean>(value), nullptr);
}

// `set_property` copies the text into `props_`, so `value` only needs to live for the call.
void ConnectionManager::set_text(const char* property, const std::string& value) {
    g_assert(borrows_ == 0);
    g_object_set(self_, property, value.c_str(), nullptr);
}

void ConnectionManager::set_status_text(const std::string& text) { set_text("status-text", text); }
void ConnectionManager::set_traffic_text(const std::string& text) { set_text("traffic-text", text); }

}  // namespace velmora
