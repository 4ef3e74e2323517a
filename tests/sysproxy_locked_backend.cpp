// A settings backend of the tests' own: values kept in memory, like GSettings' memory backend, but
// GNOME's proxy mode (or the keys a case chooses) locked, as an administrator's lockdown would make
// it. A child of the system-proxy tests makes it the default backend through GIO's extension point.
// Made slow (locked_backend_slow_down), each write and reset first takes that long, as with a
// settings service that is slow to answer; the values are then used from more than one thread.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

GType locked_backend_get_type();
void locked_backend_lock(const std::vector<std::string>& keys);
void locked_backend_make_default();
void locked_backend_slow_down(int ms);

namespace {

std::set<std::string>& locked_keys() {
    static std::set<std::string> keys = {"/system/proxy/mode"};
    return keys;
}

struct LockedBackend {
    GSettingsBackend parent;
    std::map<std::string, GVariant*>* values;
};

struct LockedBackendClass {
    GSettingsBackendClass parent_class;
};

LockedBackend* self(GSettingsBackend* backend) { return reinterpret_cast<LockedBackend*>(backend); }

std::mutex& values_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::atomic<int> write_delay_ms{0};

void slow_down() { std::this_thread::sleep_for(std::chrono::milliseconds(write_delay_ms.load())); }

GVariant* backend_read(GSettingsBackend* backend, const gchar* key, const GVariantType*, gboolean default_value) {
    if (default_value) return nullptr;
    const std::lock_guard lock(values_mutex());
    const auto found = self(backend)->values->find(key);
    return found == self(backend)->values->end() ? nullptr : g_variant_ref(found->second);
}

gboolean backend_writable(GSettingsBackend*, const gchar* key) { return !locked_keys().contains(key); }

bool store(GSettingsBackend* backend, const gchar* key, GVariant* value) {
    if (!backend_writable(backend, key)) return false;
    const std::lock_guard lock(values_mutex());
    auto& values = *self(backend)->values;
    g_variant_ref_sink(value);
    if (auto old = values.find(key); old != values.end()) g_variant_unref(old->second);
    values[key] = value;
    return true;
}

gboolean backend_write(GSettingsBackend* backend, const gchar* key, GVariant* value, gpointer origin_tag) {
    slow_down();
    if (!store(backend, key, value)) return FALSE;
    g_settings_backend_changed(backend, key, origin_tag);
    return TRUE;
}

gboolean backend_write_tree(GSettingsBackend* backend, GTree* tree, gpointer origin_tag) {
    slow_down();
    bool all = true;
    struct Walk {
        GSettingsBackend* backend;
        bool* all;
    } walk{backend, &all};
    g_tree_foreach(
        tree,
        [](gpointer key, gpointer, gpointer data) -> gboolean {
            auto* w = static_cast<Walk*>(data);
            if (!backend_writable(w->backend, static_cast<const gchar*>(key))) *w->all = false;
            return FALSE;
        },
        &walk);
    if (!all) return FALSE;
    g_tree_foreach(
        tree,
        [](gpointer key, gpointer value, gpointer data) -> gboolean {
            store(static_cast<GSettingsBackend*>(data), static_cast<const gchar*>(key), static_cast<GVariant*>(value));
            return FALSE;
        },
        backend);
    g_settings_backend_changed_tree(backend, tree, origin_tag);
    return TRUE;
}

void backend_reset(GSettingsBackend* backend, const gchar* key, gpointer origin_tag) {
    slow_down();
    if (!backend_writable(backend, key)) return;
    {
        const std::lock_guard lock(values_mutex());
        auto& values = *self(backend)->values;
        if (auto old = values.find(key); old != values.end()) {
            g_variant_unref(old->second);
            values.erase(old);
        }
    }
    g_settings_backend_changed(backend, key, origin_tag);
}

}  // namespace

G_DEFINE_TYPE(LockedBackend, locked_backend, G_TYPE_SETTINGS_BACKEND)

static void locked_backend_init(LockedBackend* backend) { backend->values = new std::map<std::string, GVariant*>(); }

static void locked_backend_finalize(GObject* object) {
    auto* backend = reinterpret_cast<LockedBackend*>(object);
    for (auto& [key, value] : *backend->values) g_variant_unref(value);
    delete backend->values;
    G_OBJECT_CLASS(locked_backend_parent_class)->finalize(object);
}

static void locked_backend_class_init(LockedBackendClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = locked_backend_finalize;
    GSettingsBackendClass* backend = G_SETTINGS_BACKEND_CLASS(klass);
    backend->read = backend_read;
    backend->get_writable = backend_writable;
    backend->write = backend_write;
    backend->write_tree = backend_write_tree;
    backend->reset = backend_reset;
}

// Replaces the locked keys (paths such as "/system/proxy/mode"); only from the thread using GSettings.
void locked_backend_lock(const std::vector<std::string>& keys) { locked_keys() = {keys.begin(), keys.end()}; }

// Offers the backend under the name "velmora-locked", for GSETTINGS_BACKEND; call before anything
// uses GSettings. Registering the point first is harmless: GIO looks the same name up later.
void locked_backend_make_default() {
    g_io_extension_point_register(G_SETTINGS_BACKEND_EXTENSION_POINT_NAME);
    g_io_extension_point_implement(G_SETTINGS_BACKEND_EXTENSION_POINT_NAME, locked_backend_get_type(), "velmora-locked",
                                   0);
}

// From now on each write and reset takes `ms` first.
void locked_backend_slow_down(int ms) { write_delay_ms = ms; }
