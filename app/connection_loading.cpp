// Reading the store on the runtime at start-up, and what waits for it.
#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "connection.hpp"
#include "connection_private.hpp"
#include "i18n.hpp"

namespace velmora {

using connection_detail::logger;

struct StoreRead {
    Result<Profiles> profiles;
    std::optional<std::filesystem::path> set_aside;
};

// The store read, put here by the blocking job and taken by the loading task on the main thread,
// or by quit when it cannot wait for that task (the main loop has ended).
struct PendingStoreRead {
    std::mutex mutex;
    std::condition_variable done;
    bool ended = false;
    std::optional<StoreRead> read;

    void put(StoreRead value) {
        {
            const std::lock_guard lock(mutex);
            read.emplace(std::move(value));
            ended = true;
        }
        done.notify_all();
    }
    // The read once it has ended, waiting at most `limit`; none when it has not ended by then or
    // was taken already.
    std::optional<StoreRead> take(std::chrono::milliseconds limit = {}) {
        std::unique_lock lock(mutex);
        done.wait_for(lock, limit, [this] { return ended; });
        return std::exchange(read, std::nullopt);
    }
};

namespace {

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
    // No choice until the stored ones are known: a default shown meanwhile would be taken for the
    // user's, and a Connect made meanwhile runs with the stored mode, not with the default.
    set_text("apply-mode", "");
    set_text("route-preset", "");
    set_status_text(i18n::tr("Disconnected"));
    // A store that exists most likely holds servers: the window shows their (still empty) list
    // rather than the page for a first start, which would flash by before them.
    std::error_code no_file;
    const auto size = std::filesystem::file_size(profiles_path_, no_file);
    if (!no_file && size > 0) set_bool("has-servers", true);
    store_read_ = std::make_shared<PendingStoreRead>();
    // Handed to the pool here rather than by a task of the main loop, so that a quit before the
    // loop turns again still finds the read under way.
    runtime::runtime().blocking_pool().submit([owner = app::WeakRef<VelmoraConnectionManager>(self_),
                                               path = profiles_path_, before = options_.before_store_read,
                                               pending = store_read_]() mutable {
        if (before) before();
        pending->put(read_store(path));
        boost::asio::post(app::MainExecutor{}, [owner = std::move(owner), pending] {
            // Quit may have taken the read meanwhile.
            std::optional<StoreRead> read = pending->take();
            auto manager = owner.lock();
            if (!manager || !read) return;
            ConnectionManager::of(manager.get()).finish_loading(std::move(read->profiles), std::move(read->set_aside));
        });
    });
}

void ConnectionManager::take_read_store(Result<Profiles> loaded, std::optional<std::filesystem::path> set_aside) {
    take_loaded_store(std::move(loaded), std::move(set_aside));
    loaded_ = true;
    store_read_.reset();
    // What the user changed meanwhile, made on the store read, in the order asked, and saved.
    auto edits = std::exchange(edits_after_read_, {});
    for (auto& edit : edits) edit(profiles_);
    if (!edits.empty()) save_profiles();
}

void ConnectionManager::finish_read_before_quit(std::chrono::milliseconds limit) {
    // Without kept edits there is nothing of this run to save: quit need not wait.
    if (loaded_ || edits_after_read_.empty() || !store_read_) return;
    logger()->info("quit while the store is read: waiting for it to save {} changes made meanwhile",
                   edits_after_read_.size());
    std::optional<StoreRead> read = store_read_->take(limit);
    if (!read) {
        logger()->error("the store was not read within {} ms of quit: {} changes made meanwhile are not saved",
                        limit.count(), edits_after_read_.size());
        // The window may be gone already: the notification carries it.
        report_problem(i18n::tr("Changes not saved"),
                       i18n::tr("Velmora was closed before your saved servers were read. Servers added and changes "
                                "made meanwhile were not saved."));
        return;
    }
    take_read_store(std::move(read->profiles), std::move(read->set_aside));
    // A store that could not be read nor moved aside is never replaced (take_loaded_store).
    if (save_blocked_) {
        logger()->error("the changes made while the store was read are not saved: {}", *save_blocked_);
        return;
    }
    finish_pending_save_request();
}

void ConnectionManager::finish_loading(Result<Profiles> loaded, std::optional<std::filesystem::path> set_aside) {
    take_read_store(std::move(loaded), std::move(set_aside));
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
