// A tray host for tests: owns org.kde.StatusNotifierWatcher on the given connection, takes item
// registrations, answers IsStatusNotifierHostRegistered as told, reads an item's properties and
// menu, follows its change signals and clicks it. Its D-Bus work is dispatched on the thread-default
// main context of the thread that made it, so a test iterates that context while waiting.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

namespace velmora::testing {

// Whether some process owns `name` on the bus of `connection`; false when the bus did not answer.
// A synchronous call, so it does not wait on any main context.
bool name_has_owner(GDBusConnection* connection, const std::string& name);

class TrayHost {
public:
    explicit TrayHost(GDBusConnection* connection, bool host_registered = true);
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    void set_host_registered(bool value) { host_registered_ = value; }
    // Bus names of the registered items, in the order they registered.
    const std::vector<std::string>& items() const { return items_; }
    // Names of the change signals seen from items, in order ("NewIcon", "LayoutUpdated", ...).
    const std::vector<std::string>& signals() const { return signals_; }
    void clear_signals() { signals_.clear(); }

    // A property of the item at /StatusNotifierItem, or of its menu at /MenuBar (a full
    // reference; null when the call failed).
    GVariant* item_property(const std::string& item, const char* name) const;
    GVariant* menu_property(const std::string& item, const char* name) const;
    // Calls `method` of the item's menu (com.canonical.dbusmenu) or of the item itself; the
    // reply, or null with `error` set.
    GVariant* call_menu(const std::string& item, const char* method, GVariant* parameters, GError** error) const;
    GVariant* call_item(const std::string& item, const char* method, GVariant* parameters, GError** error) const;

    // Whether some process owns `name` on the bus (asked without waiting on this context).
    bool name_has_owner(const std::string& name) const;

private:
    GVariant* get(const std::string& item, const char* path, const char* interface, const char* name) const;

    GDBusConnection* connection_;
    bool host_registered_;
    guint registration_ = 0;
    guint owner_ = 0;
    guint item_signals_ = 0;
    std::vector<std::string> items_;
    std::vector<std::string> signals_;
};

}  // namespace velmora::testing
