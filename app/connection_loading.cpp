// Reading the store on the runtime at start-up, and what waits for it.
#include <malloc.h>

#include <exception>
#include <filesystem>
#include <utility>

#include "connection.hpp"
#include "connection_private.hpp"
#include "i18n.hpp"

namespace velmora {

namespace {

struct StoreRead {
    Result<Profiles> profiles;
    std::optional<std::filesystem::path> set_aside;
};

StoreRead read_store(const std::filesystem::path& path) {
    StoreRead read{Profiles{}, std::nullopt};
    try {
        read.profiles = Profiles::load(path, &read.set_aside);
    } catch (const std::exception& error) {
        read.profiles = std::unexpected(CoreError::io_message(path, error.what()));
    }
    // Reading a large store frees tens of megabytes of parse data that malloc would otherwise keep
    // for the life of the process; nothing that large is read again until the next start.
    ::malloc_trim(0);
    return read;
}

}  // namespace

void ConnectionManager::load_in_background(ManagerOptions options) {
    prepare_store(std::move(options));
    loaded_ = false;
    set_bool("loaded", false);
    set_status_text(i18n::tr("Disconnected"));
    // A store that exists most likely holds servers: the window shows their (still empty) list
    // rather than the page for a first start, which would flash by before them.
    std::error_code no_file;
    const auto size = std::filesystem::file_size(profiles_path_, no_file);
    if (!no_file && size > 0) set_bool("has-servers", true);
    tasks_.spawn([](app::WeakRef<VelmoraConnectionManager> owner, std::filesystem::path path,
                    std::function<void()> before) -> app::MainTask<> {
        StoreRead read = co_await app::on_runtime(runtime::run_blocking([path, before = std::move(before)] {
            if (before) before();
            return read_store(path);
        }));
        auto manager = owner.lock();
        if (!manager) co_return;
        ConnectionManager::of(manager.get()).finish_loading(std::move(read.profiles), std::move(read.set_aside));
    }(app::WeakRef<VelmoraConnectionManager>(self_), profiles_path_, options_.before_store_read));
}

void ConnectionManager::finish_loading(Result<Profiles> loaded, std::optional<std::filesystem::path> set_aside) {
    take_loaded_store(std::move(loaded), std::move(set_aside));
    loaded_ = true;
    // What the user changed meanwhile, made on the store read, in the order asked, and saved.
    auto edits = std::exchange(edits_after_read_, {});
    for (auto& edit : edits) edit(profiles_);
    if (!edits.empty()) save_profiles();
    // The stored choices are shown now, before the rows: the switches become usable with them.
    set_text("apply-mode", std::string(to_text(profiles_.apply_mode)));
    set_text("route-preset", std::string(to_text(profiles_.route_preset)));
    set_bool("auto-select", profiles_.auto_select);
    set_bool("loaded", true);
    // A large store fills the lists over several turns, so that the window keeps drawing and
    // answering meanwhile; what waits for the store runs once its rows are in (run_after_load).
    if (profiles_.servers.size() <= options_.servers_per_turn) {
        refresh();
    } else {
        refresh_in_steps();
    }
    resolve_countries();
}

void ConnectionManager::when_loaded(std::function<void()> then) {
    if (loaded_ && !rebuilding_lists()) {
        then();
        return;
    }
    after_load_.push_back(std::move(then));
}

bool ConnectionManager::edit_after_read(std::function<void(Profiles&)> edit) {
    if (loaded_) return false;
    edits_after_read_.push_back(std::move(edit));
    return true;
}

void ConnectionManager::run_after_load() {
    if (!loaded_ || rebuilding_lists() || after_load_.empty()) return;
    // Taken out first: what runs may wait for the store again.
    auto waiting = std::exchange(after_load_, {});
    for (auto& then : waiting) then();
}

}  // namespace velmora
