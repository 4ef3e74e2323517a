// The manager's profile store: construction, loading and the coalesced off-thread save.
#include <malloc.h>

#include "connection.hpp"
#include "connection_private.hpp"
#include "i18n.hpp"
#include "paths.hpp"
#include "profile_writer.hpp"

namespace velmora {

using connection_detail::logger;

ConnectionManager::ConnectionManager(VelmoraConnectionManager* self)
    : self_(self),
      server_store_(g_list_store_new(VELMORA_TYPE_SERVER_OBJECT)),
      subscription_store_(g_list_store_new(VELMORA_TYPE_SUBSCRIPTION_OBJECT)) {}

ConnectionManager::~ConnectionManager() {
    abandon_gradual_refresh();
    for (auto* row : server_rows_) g_object_unref(row);
    for (auto* row : subscription_rows_) g_object_unref(row);
    if (retire_source_ != 0) g_source_remove(retire_source_);
    release_retired_rows(retired_rows_.size());
    g_clear_object(&server_store_);
    g_clear_object(&subscription_store_);
}

void ConnectionManager::load(ManagerOptions options) {
    prepare_store(std::move(options));
    std::optional<std::filesystem::path> set_aside;
    auto loaded = Profiles::load(profiles_path_, &set_aside);
    take_loaded_store(std::move(loaded), std::move(set_aside));
    refresh();
    // Reading a large store frees tens of megabytes of parse data that malloc would otherwise keep
    // for the life of the process; nothing that large is read again until the next start.
    ::malloc_trim(0);
    resolve_countries();
    set_status_text(i18n::tr("Disconnected"));
}

void ConnectionManager::prepare_store(ManagerOptions options) {
    options_ = std::move(options);
    profiles_path_ = paths::profiles_file();
    writer_ = std::make_shared<ProfileWriter>(profiles_path_);
}

void ConnectionManager::take_loaded_store(Result<Profiles> loaded, std::optional<std::filesystem::path> set_aside) {
    set_aside_store_ = std::move(set_aside);
    if (loaded) {
        profiles_ = std::move(*loaded);
    } else {
        logger()->error("cannot load profiles: {}", loaded.error());
        if (set_aside_store_) {
            logger()->warn("the unreadable profile store was kept as {}", set_aside_store_->string());
        } else {
            // The file is still in place and could not be moved aside: one save would replace the
            // user's servers with an empty store, so nothing is saved during this run.
            save_blocked_ = CoreError::io_message(
                profiles_path_, "not replacing the profile store that could not be read at start-up");
        }
    }
}

void ConnectionManager::save_profiles() {
    // An edit of the defaults shown while the store is read: saving it would replace the user's store.
    if (!loaded_) return;
    if (save_blocked_) {
        logger()->error("cannot save profiles: {}", *save_blocked_);
        return;
    }
    if (save_copy_) {
        // The store changed under a copy in progress.
        save_copy_.reset();
        ++copy_restarts_;
    }
    if (save_source_ != 0) return;
    // Later iterations copy whatever the store holds by then, so a burst of edits writes once and
    // never lengthens the iteration that made them.
    save_source_ = g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        +[](gpointer data) -> gboolean {
            auto* self = static_cast<ConnectionManager*>(data);
            if (!self->copy_for_save()) return G_SOURCE_CONTINUE;
            self->save_source_ = 0;
            self->writer_->submit(std::move(*std::exchange(self->save_copy_, std::nullopt)));
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

bool ConnectionManager::copy_for_save() {
    if (save_copy_ && save_copy_servers_ != profiles_.servers.size()) {
        // The store was resized without a save: start again.
        save_copy_.reset();
        ++copy_restarts_;
    }
    if (!save_copy_) {
        // Everything but the servers at once: the servers are moved out and back meanwhile.
        auto servers = std::move(profiles_.servers);
        save_copy_.emplace(profiles_);
        profiles_.servers = std::move(servers);
        save_copy_->servers.reserve(profiles_.servers.size());
        save_copy_servers_ = profiles_.servers.size();
    }
    auto& copied = save_copy_->servers;
    const std::size_t left = profiles_.servers.size() - copied.size();
    const std::size_t count = copy_restarts_ >= 3 ? left : std::min(left, options_.servers_per_turn);
    const auto from = profiles_.servers.begin() + static_cast<std::ptrdiff_t>(copied.size());
    copied.insert(copied.end(), from, from + static_cast<std::ptrdiff_t>(count));
    if (copied.size() < profiles_.servers.size()) return false;
    copy_restarts_ = 0;
    return true;
}

void ConnectionManager::write_pending_save() {
    save_copy_.reset();
    copy_restarts_ = 0;
    writer_->submit(profiles_);
}

void ConnectionManager::finish_pending_save_request() {
    if (save_source_ == 0) return;
    g_source_remove(save_source_);
    save_source_ = 0;
    write_pending_save();
}

void ConnectionManager::finish_saving() {
    finish_pending_save_request();
    if (writer_) writer_->wait_idle();
}

}  // namespace velmora
