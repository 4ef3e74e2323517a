// The manager's profile store: construction, loading and the coalesced off-thread save.
#include <malloc.h>

#include <algorithm>

#include "connection.hpp"
#include "connection_private.hpp"
#include "i18n.hpp"
#include "lib.hpp"
#include "paths.hpp"
#include "profile_writer.hpp"

namespace velmora {

using connection_detail::logger;

namespace {

// Saves killed part-way leave their temporary files behind, each a copy of the file with the
// credentials in it. A save running in another instance right now holds its file locked and is
// passed over.
void remove_stale_temporaries(const std::filesystem::path& path) {
    auto removed = lib::remove_stale_temporaries(path);
    if (!removed) logger()->warn("cannot remove the temporary files of earlier saves: {}", removed.error());
    else if (*removed > 0) logger()->info("removed {} temporary files left by interrupted saves of {}", *removed, path.string());
}

// Hands each write's outcome to the manager on the main thread, for as long as the manager lives.
app::MainTask<> save_outcome_loop(app::WeakRef<VelmoraConnectionManager> owner,
                                  runtime::Receiver<SaveOutcome> outcomes) {
    for (;;) {
        std::optional<SaveOutcome> next = co_await outcomes.async_receive(app::use_main);
        if (!next) co_return;
        co_await app::throw_if_cancelled();
        auto manager = owner.lock();
        if (!manager) co_return;
        ConnectionManager::of(manager.get()).save_finished(*next);
    }
}

bool written_by_newer_version(const std::filesystem::path& path) {
    auto bytes = lib::read_file(path);
    if (!bytes || !*bytes) return false;
    const auto store = Profiles::from_json(**bytes);
    return !store && store.error().to_string().find("newer Velmora") != std::string::npos;
}

}  // namespace

ConnectionManager::ConnectionManager(VelmoraConnectionManager* self)
    : self_(self),
      server_store_(g_list_store_new(VELMORA_TYPE_SERVER_OBJECT)),
      subscription_store_(g_list_store_new(VELMORA_TYPE_SUBSCRIPTION_OBJECT)) {}

ConnectionManager::~ConnectionManager() {
    if (due_merge_source_ != 0) g_source_remove(due_merge_source_);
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
    if (!options_.session.proxy_turns) options_.session.proxy_turns = std::make_shared<sysproxy::Turns>();
    profiles_path_ = paths::profiles_file();
    remove_stale_temporaries(profiles_path_);
    remove_stale_temporaries(paths::state_file());
    auto [outcomes, outcome_receiver] = runtime::unbounded_channel<SaveOutcome>();
    writer_ = std::make_shared<ProfileWriter>(profiles_path_, std::move(outcomes));
    save_outcomes_.spawn(save_outcome_loop(app::WeakRef<VelmoraConnectionManager>(self_), std::move(outcome_receiver)));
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
            store_notice_ = connection::Notice{
                i18n::tr("Saving is off"),
                written_by_newer_version(profiles_path_)
                    ? i18n::tr("Your saved servers were written by a newer version of Velmora. To keep them intact, "
                               "changes made now will not be saved.")
                    : i18n::tr("Your saved servers could not be read. To keep the file intact, changes made now will "
                               "not be saved.")};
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
    ++save_number_;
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
            // Every save asked for so far is in the copy: one asked for meanwhile started it again.
            self->writer_->submit(std::move(*std::exchange(self->save_copy_, std::nullopt)), self->save_number_);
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

void ConnectionManager::save_finished(const SaveOutcome& outcome) {
    // The waiters this write answers, taken out first: what they run may save again.
    std::vector<std::function<void()>> answered;
    std::erase_if(save_waiters_, [&](auto& waiter) {
        if (waiter.first > outcome.number) return false;
        answered.push_back(std::move(waiter.second));
        return true;
    });
    if (!outcome.error) {
        save_failure_told_ = false;
        saved_number_ = std::max(saved_number_, outcome.number);
        for (auto& then : answered) then();
        return;
    }
    // Once while saves keep failing, since every edit of a run on a full disk would say it again;
    // but an import waiting to be told is told this instead of its count.
    if (std::exchange(save_failure_told_, true) && answered.empty()) return;
    tell_not_saved();
}

void ConnectionManager::tell_not_saved() {
    report_problem(i18n::tr("Changes not saved"),
                   i18n::tr("Your servers and settings could not be saved. Changes made now will be lost when "
                            "Velmora closes."));
}

void ConnectionManager::when_saved(std::function<void()> then) {
    if (!loaded_) {
        // The save that counts is the one of the edits kept for the store read.
        when_loaded([this, then = std::move(then)]() mutable { when_saved(std::move(then)); });
        return;
    }
    if (save_blocked_) {
        tell_not_saved();
        return;
    }
    if (save_number_ <= saved_number_) {
        then();
        return;
    }
    save_waiters_.emplace_back(save_number_, std::move(then));
}

void ConnectionManager::write_pending_save() {
    save_copy_.reset();
    copy_restarts_ = 0;
    writer_->submit(profiles_, save_number_);
}

void ConnectionManager::finish_pending_save_request() {
    // Due updates merged but not saved yet are in this write too; their lists follow at the next
    // flush as planned.
    if (due_unflushed_) save_profiles();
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
