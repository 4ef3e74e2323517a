// A main window on the real manager in a private home, with a profile store written first.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "links.hpp"
#include "profile.hpp"
#include "text.hpp"
#include "ui_fixture.hpp"
#include "window.hpp"

namespace velmora::testing {

// A server read from a loopback socks link, then given `name` as it is (markup characters too).
inline ServerEntry socks_entry(const std::string& name, std::uint16_t port, std::optional<std::string> country = {}) {
    auto server = links::parse_link("socks5://127.0.0.1:" + std::to_string(port));
    if (!server) throw std::runtime_error("cannot read the test link");
    server->name = name;
    ServerEntry entry = ServerEntry::create(std::move(*server));
    entry.country = std::move(country);
    return entry;
}

inline Subscription quota_subscription(const std::string& name, double used_share) {
    Subscription subscription;
    subscription.id = text::uuid_v4();
    subscription.url = "https://sub.example.test/" + name;
    subscription.name = name;
    const std::uint64_t total = 100'000'000'000ull;
    subscription.user_info = UserInfo{.upload = 0, .download = std::uint64_t(double(total) * used_share), .total = total};
    subscription.last_update = 4102444800ull;  // far ahead: no update is due during a test
    return subscription;
}

class WindowFixture : public ::testing::Test {
protected:
    void SetUp() override { start_gtk(); }
    void TearDown() override { close(); }

    // Writes `profiles` and opens a window on a new manager.
    void open(const Profiles& profiles, ManagerOptions options = {}) {
        std::filesystem::create_directories(home_.profiles_file().parent_path());
        ASSERT_TRUE(profiles.save(home_.profiles_file()));
        manager_.emplace(std::move(options));
        window_ = app::window_new(nullptr, manager_->object());
        gtk_window_present(GTK_WINDOW(window_));
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window_)); }));
    }
    // The same with the manager the application makes, whose store read waits for `gate`.
    void open_loading(const Profiles& profiles, const ReadGate& gate, ManagerOptions options = {}) {
        std::filesystem::create_directories(home_.profiles_file().parent_path());
        ASSERT_TRUE(profiles.save(home_.profiles_file()));
        options.before_store_read = gate.hook();
        manager_.emplace(ManagerHandle::Loading{}, std::move(options));
        window_ = app::window_new(nullptr, manager_->object());
        gtk_window_present(GTK_WINDOW(window_));
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window_)); }));
    }
    void close() {
        if (window_) gtk_window_destroy(GTK_WINDOW(std::exchange(window_, nullptr)));
        pump_for(std::chrono::milliseconds(10));
        manager_.reset();
    }

    template <typename T = GtkWidget>
    T* child(const char* name) {
        return reinterpret_cast<T*>(gtk_widget_get_template_child(GTK_WIDGET(window_), VELMORA_TYPE_WINDOW, name));
    }
    ConnectionManager& manager() { return **manager_; }
    std::vector<std::string> toasts() { return app::window_toasts(window_); }
    // The dialog the window shows, or null.
    AdwDialog* visible_dialog() { return adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(window_)); }
    void close_dialogs() {
        while (AdwDialog* dialog = visible_dialog()) {
            adw_dialog_force_close(dialog);
            pump_for(std::chrono::milliseconds(5));
        }
    }

    PrivateHome home_;
    std::optional<ManagerHandle> manager_;
    VelmoraWindow* window_ = nullptr;
};

}  // namespace velmora::testing
