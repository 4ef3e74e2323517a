#include "tray.hpp"

#include <glib.h>
#include <glib/gi18n.h>

#include <array>
#include <filesystem>

#include "log.hpp"

namespace velmora::app::tray {

namespace {

std::string escape_rich_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

// A host looks icons up in the data folders of its own session, which include these two (the
// defaults of XDG_DATA_DIRS). A program installed anywhere else (a build's own prefix, /opt) names
// its folder, or the host finds no icon and draws nothing.
std::string theme_path_for(std::string_view icon_dir) {
    if (icon_dir.empty()) return {};
    auto folder = std::filesystem::path(icon_dir).lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();
    constexpr std::array searched{"/usr/share/icons", "/usr/local/share/icons"};
    for (const char* system : searched) {
        if (folder == system) return {};
    }
    return folder.string();
}

}  // namespace

TrayIcon::TrayIcon(std::string app_id, std::string_view icon_dir, runtime::Sender<std::uint8_t> commands)
    : app_id_(std::move(app_id)), icon_theme_path_(theme_path_for(icon_dir)), commands_(std::move(commands)) {}

std::string TrayIcon::icon_name() const { return app_id_ + (state.connected ? "-connected-symbolic" : "-symbolic"); }

std::string TrayIcon::tool_tip_description() const {
    if (state.selected_name.empty()) return escape_rich_text(state.status_text);
    return escape_rich_text(state.selected_name + " · " + state.status_text);
}

std::vector<MenuEntry> TrayIcon::menu() const {
    const bool running = state.connected || state.busy;
    return {
        {.id = 1, .label = _("Show Velmora"), .action = Command::ShowWindow},
        // Stopping never needs a name: an empty one must not grey out Disconnect.
        {.id = 2,
         .label = running ? _("Disconnect") : _("Connect"),
         .enabled = running || !state.selected_name.empty(),
         .action = Command::ToggleConnection},
        {.id = 3, .separator = true},
        {.id = 4, .label = _("Quit"), .action = Command::Quit},
    };
}

void TrayIcon::activate(std::int32_t, std::int32_t) const { send(Command::ShowWindow); }

void TrayIcon::send(Command command) const { commands_.send(static_cast<std::uint8_t>(command)); }

}  // namespace velmora::app::tray
