// The manager's profile store: construction, loading and the coalesced off-thread save.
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
    options_ = std::move(options);
    profiles_path_ = paths::profiles_file();
    writer_ = std::make_shared<ProfileWriter>(profiles_path_);

    auto loaded = Profiles::load(profiles_path_, &set_aside_store_);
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
    refresh();
    resolve_countries();
    set_status_text(i18n::tr("Disconnected"));
}

void ConnectionManager::save_profiles() {
    if (save_blocked_) {
        logger()->error("cannot save profiles: {}", *save_blocked_);
        return;
    }
    if (save_source_ != 0) return;
    // One later iteration copies whatever the store holds by then, so a burst of edits writes
    // once and never lengthens the iteration that made them.
    save_source_ = g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        +[](gpointer data) -> gboolean {
            auto* self = static_cast<ConnectionManager*>(data);
            self->save_source_ = 0;
            self->write_pending_save();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void ConnectionManager::write_pending_save() {
    // A copy costs a fraction of the serialising, which the writer does on the blocking pool.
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
