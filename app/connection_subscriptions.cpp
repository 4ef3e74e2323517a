// Subscription downloads: adding one, updating one on request, and the updates due at start-up.
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "asio_frame_warning.hpp"
#include "connection.hpp"
#include "connection_messages.hpp"
#include "connection_private.hpp"
#include "connection_tasks.hpp"
#include "http_client.hpp"
#include "i18n.hpp"

namespace velmora {

namespace connection {

boost::asio::awaitable<Result<FetchedSubscription>> update_subscription_task(
    std::string address, std::optional<std::filesystem::path> ca_bundle) {
    http::Client client = ca_bundle ? http::Client(http::ClientOptions{.user_agent = lib::product_user_agent(),
                                                                         .deadline = lib::http_deadline,
                                                                         .ca_bundle = std::move(ca_bundle)})
                                    : lib::http_client(lib::product_user_agent());
    co_return co_await subscription::fetch(client, std::move(address));
}

// A download made ready for the store off the main thread: its details, and its servers (moved out
// of `fetched`) in their stored form. The merge on the main thread then only matches and moves
// them, against the store as it is by then, so that an edit made meanwhile stands.
struct ReadySubscription {
    FetchedSubscription fetched;
    IncomingServers servers;
};

// A due update whose download has ended, waiting for its merge.
struct DueUpdate {
    std::string id;
    Result<ReadySubscription> result;
};

// Counts an add as under way for as long as it is held: the download, the servers made ready, the
// merge, and the rows made for them, or until the add is refused. Held by whatever step comes
// next, so that an add that ends by any path, a cancelled one too, stops counting. It also holds
// the caller's step before the outcome is told, run at the latest when the add ends.
class AddUnderWay {
public:
    AddUnderWay(VelmoraConnectionManager* manager, std::function<void()> before_outcome)
        : manager_(manager), before_outcome_(std::move(before_outcome)) {
        ConnectionManager::of(manager).count_subscription_add(true);
    }
    AddUnderWay(const AddUnderWay&) = delete;
    AddUnderWay& operator=(const AddUnderWay&) = delete;
    ~AddUnderWay() {
        telling();
        if (auto manager = manager_.lock()) ConnectionManager::of(manager.get()).count_subscription_add(false);
    }

    // Called right before the outcome is told; the caller's step runs once.
    void telling() {
        if (auto step = std::exchange(before_outcome_, {})) step();
    }

private:
    app::WeakRef<VelmoraConnectionManager> manager_;
    std::function<void()> before_outcome_;
};

namespace {

VELMORA_ASIO_FRAME_WARNING_OFF
boost::asio::awaitable<Result<ReadySubscription>> ready_subscription_task(std::string address,
                                                                          std::optional<std::filesystem::path> ca,
                                                                          std::function<void()> before_merge) {
    auto fetched = co_await update_subscription_task(std::move(address), std::move(ca));
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    IncomingServers servers = co_await runtime::run_blocking(
        [list = std::exchange(fetched->servers, {}), before = std::move(before_merge)]() mutable {
            if (before) before();
            return IncomingServers::from(std::move(list));
        });
    co_return ReadySubscription{std::move(*fetched), std::move(servers)};
}
VELMORA_ASIO_FRAME_WARNING_ON

}  // namespace

}  // namespace connection

namespace {

using Window = std::optional<app::WeakRef<VelmoraToaster>>;
using connection::AddUnderWay;
using connection::ReadySubscription;

// Awaits a download; a task that fails as a whole counts as a cancelled one.
app::MainTask<Result<ReadySubscription>> download(std::string address, std::optional<std::filesystem::path> ca,
                                                  std::function<void()> before_merge) {
    Result<ReadySubscription> result = std::unexpected(CoreError::Subscription{"task cancelled"});
    try {
        result = co_await app::on_runtime(
            connection::ready_subscription_task(std::move(address), std::move(ca), std::move(before_merge)));
    } catch (const std::exception& error) {
        connection_detail::logger()->debug("subscription task failed: {}", error.what());
    }
    co_await app::throw_if_cancelled();
    co_return result;
}

void toast(const Window& window, const std::string& text) {
    if (!window) return;
    if (auto shown = window->lock()) velmora_toaster_add_toast(shown.get(), text.c_str());
}


std::uint64_t now_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace

void ConnectionManager::update_subscription(const std::string& id, VelmoraToaster* window) {
    start_subscription_update(id, app::WeakRef<VelmoraToaster>(window));
}

void ConnectionManager::update_due_subscriptions() {
    const std::uint64_t now = now_seconds();
    std::vector<std::string> due;
    for (const auto& sub : profiles_.subscriptions) {
        const std::uint64_t age = now > sub.last_update ? now - sub.last_update : 0;
        if (age >= sub.update_interval) due.push_back(sub.id);
    }
    for (const auto& id : due) {
        connection_detail::logger()->info("subscription {} is due for update", id);
        // Shown as updating while it waits for its turn too: it is on its way.
        ++subscription_updates_[id];
        set_subscription_updating(id, true);
        due_waiting_.push_back(id);
    }
    start_due_downloads();
}

void ConnectionManager::start_due_downloads() {
    while (due_running_ < due_updates_at_once && !due_waiting_.empty()) {
        std::string id = std::move(due_waiting_.front());
        due_waiting_.pop_front();
        const auto found = std::ranges::find(profiles_.subscriptions, id, &Subscription::id);
        if (found == profiles_.subscriptions.end()) {
            // Removed while it waited.
            end_subscription_download(id);
            continue;
        }
        ++due_running_;
        tasks_.spawn([](app::WeakRef<VelmoraConnectionManager> owner, std::string sub_id, std::string url,
                        std::optional<std::filesystem::path> ca, std::function<void()> before_merge) -> app::MainTask<> {
            auto result = co_await download(std::move(url), std::move(ca), std::move(before_merge));
            auto manager = owner.lock();
            if (!manager) co_return;
            ConnectionManager::of(manager.get())
                .queue_due_merge(std::make_shared<connection::DueUpdate>(std::move(sub_id), std::move(result)));
        }(app::WeakRef<VelmoraConnectionManager>(self_), std::move(id), found->url, options_.ca_bundle,
          options_.before_subscription_merge));
    }
}

void ConnectionManager::queue_due_merge(std::shared_ptr<connection::DueUpdate> update) {
    due_ready_.push_back(std::move(update));
    if (due_merge_source_ != 0) return;
    due_merge_source_ = g_idle_add_full(
        due_merge_priority,
        +[](gpointer data) -> gboolean {
            auto* self = static_cast<ConnectionManager*>(data);
            if (!self->merge_next_due_update() || !self->due_ready_.empty()) return G_SOURCE_CONTINUE;
            self->due_merge_source_ = 0;
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

bool ConnectionManager::merge_next_due_update() {
    // A merge under a save's copy or a rebuild of the lists would start them again; after a few
    // such restarts the copy takes the whole store in one turn.
    if (save_source_ != 0 || pending_build_) return false;
    const auto update = std::move(due_ready_.front());
    due_ready_.pop_front();
    --due_running_;
    const std::string& id = update->id;
    end_subscription_download(id);
    if (merge_subscription_update(id, update->result, true)) {
        if (!due_unflushed_) due_flushed_at_ = std::chrono::steady_clock::now();
        due_unflushed_ = true;
        // A session whose server went follows at once, not when the lists are rebuilt.
        follow_store();
    }
    if (!update->result) connection_detail::logger()->warn("automatic subscription update failed: {}", update->result.error());
    start_due_downloads();
    const bool batch_ended = due_running_ == 0 && due_waiting_.empty();
    // Within a batch only once the last save is written: a second copy of the store queued behind
    // the one being written would hold three stores at once.
    const bool flush_meanwhile = std::chrono::steady_clock::now() - due_flushed_at_ >= due_flush_every &&
                                 saved_number_ >= save_number_;
    if (due_unflushed_ && due_ready_.empty() && (batch_ended || flush_meanwhile)) flush_due_merges();
    return true;
}

void ConnectionManager::flush_due_merges() {
    due_unflushed_ = false;
    save_profiles();
    refresh_in_steps();
}

void ConnectionManager::end_subscription_download(const std::string& id) {
    if (const auto running = subscription_updates_.find(id); running != subscription_updates_.end() && --running->second == 0) {
        subscription_updates_.erase(running);
    }
    if (!subscription_updates_.contains(id)) set_subscription_updating(id, false);
}

bool ConnectionManager::merge_subscription_update(const std::string& id, Result<ReadySubscription>& result,
                                                  bool automatic) {
    const auto subscription = std::ranges::find(profiles_.subscriptions, id, &Subscription::id);
    if (subscription == profiles_.subscriptions.end()) return false;
    if (!result) return false;
    // Checked against the store as it is now, which other adds and updates may have grown.
    if (auto fits = subscription::fits_store(profiles_, id, result->servers.entries.size()); !fits) {
        result = std::unexpected(std::move(fits.error()));
        if (!automatic) return false;
        // The same list would be refused again at the next start: it waits for its next interval.
        subscription->last_update = now_seconds();
        return true;
    }
    // Merged into the store as it is now: edits made during the download and its preparation are
    // in it, and the merge treats them as it treats any earlier edit.
    profiles_.apply_subscription_update(id, result->fetched, std::move(result->servers));
    return true;
}

void ConnectionManager::start_subscription_update(const std::string& id, std::optional<app::WeakRef<VelmoraToaster>> window) {
    std::string address;
    {
        const auto found = std::ranges::find(profiles_.subscriptions, id, &Subscription::id);
        if (found == profiles_.subscriptions.end()) return;
        address = found->url;
    }
    ++subscription_updates_[id];
    set_subscription_updating(id, true);
    tasks_.spawn([](app::WeakRef<VelmoraConnectionManager> owner, std::string sub_id, std::string url,
                    std::optional<std::filesystem::path> ca, std::function<void()> before_merge,
                    Window toaster) -> app::MainTask<> {
        auto result = co_await download(std::move(url), std::move(ca), std::move(before_merge));
        auto manager = owner.lock();
        if (!manager) co_return;
        ConnectionManager::of(manager.get()).apply_subscription_update(sub_id, result, std::move(toaster));
    }(app::WeakRef<VelmoraConnectionManager>(self_), id, std::move(address), options_.ca_bundle,
      options_.before_subscription_merge, std::move(window)));
}

void ConnectionManager::apply_subscription_update(const std::string& id, Result<ReadySubscription>& result,
                                                  std::optional<app::WeakRef<VelmoraToaster>> window) {
    const auto updated = std::ranges::find(profiles_.subscriptions, id, &Subscription::id);
    if (updated == profiles_.subscriptions.end()) {
        // Removed while it was downloaded or made ready: nothing was updated, and the user, who
        // removed it, has nothing to learn about it.
        connection_detail::logger()->debug("subscription {} was removed before its update arrived", id);
        end_subscription_download(id);
        return;
    }
    const std::string address = updated->url;
    const std::size_t count = result ? result->servers.entries.size() : 0;
    if (merge_subscription_update(id, result, !window)) {
        save_profiles();
        refresh_in_steps();
        follow_store();
    }
    end_subscription_download(id);
    if (result) {
        toast(window, i18n::fill(i18n::tr_n("Subscription updated: %n server.", "Subscription updated: %n servers.", count),
                                 "%n", i18n::grouped(count)));
    } else if (window) {
        tell_subscription_problem(window, i18n::tr("Subscription not updated"), result.error(), address);
    } else {
        connection_detail::logger()->warn("automatic subscription update failed: {}", result.error());
    }
}

void ConnectionManager::add_subscription(const std::string& address, VelmoraToaster* window,
                                         std::function<void()> before_outcome) {
    tasks_.spawn([](app::WeakRef<VelmoraConnectionManager> owner, std::shared_ptr<AddUnderWay> under_way,
                    std::string url, std::optional<std::filesystem::path> ca, std::function<void()> before_merge,
                    app::WeakRef<VelmoraToaster> toaster) -> app::MainTask<> {
        auto result = co_await download(url, std::move(ca), std::move(before_merge));
        const std::size_t count = result ? result->servers.entries.size() : 0;
        {
            auto manager = owner.lock();
            if (!manager ||
                !ConnectionManager::of(manager.get()).merge_added_subscription(url, result, toaster, under_way)) {
                co_return;
            }
        }
        // The main queue runs at idle priority and ends its turn after a merge of thousands of
        // servers, so input and drawing get a turn before the lists are rebuilt.
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, app::use_main);
        co_await app::throw_if_cancelled();
        auto manager = owner.lock();
        if (!manager) co_return;
        ConnectionManager& self = ConnectionManager::of(manager.get());
        self.show_added_subscription(count, toaster, under_way);
        // Under way until its row is in the list.
        self.when_loaded([under_way] {});
    }(app::WeakRef<VelmoraConnectionManager>(self_), std::make_shared<AddUnderWay>(self_, std::move(before_outcome)),
      address, options_.ca_bundle,
      options_.before_subscription_merge, app::WeakRef<VelmoraToaster>(window)));
}

bool ConnectionManager::merge_added_subscription(const std::string& address, Result<ReadySubscription>& result,
                                                 const app::WeakRef<VelmoraToaster>& window,
                                                 const std::shared_ptr<AddUnderWay>& under_way) {
    if (result && loaded_) {
        // Checked against the store as it is now, which other adds and updates may have grown.
        if (auto fits = subscription::fits_store(profiles_, std::nullopt, result->servers.entries.size()); !fits) {
            result = std::unexpected(std::move(fits.error()));
        }
    }
    if (!result) {
        under_way->telling();
        tell_subscription_problem(window, i18n::tr("Subscription not added"), result.error(), address);
        return false;
    }
    if (!loaded_) {
        // Downloaded while the store is still being read: its servers are added to the store once
        // read, if they fit it, and the toast says so once they are in the lists. Shared rather
        // than copied into the kept edit: the list may hold tens of thousands of servers.
        struct Kept {
            ReadySubscription ready;
            std::optional<CoreError> refused;
        };
        const std::size_t count = result->servers.entries.size();
        auto kept = std::make_shared<Kept>(Kept{std::move(*result), std::nullopt});
        edit_after_read([address, kept, count](Profiles& store) {
            if (auto fits = subscription::fits_store(store, std::nullopt, count); !fits) {
                kept->refused = std::move(fits.error());
                return;
            }
            store.add_subscription(address, kept->ready.fetched, std::move(kept->ready.servers));
        });
        // Told once the read store with them is on disk, as any import is.
        when_saved([this, window, kept, count, under_way] {
            under_way->telling();
            if (kept->refused) {
                tell_subscription_problem(window, i18n::tr("Subscription not added"), *kept->refused);
            } else {
                toast(window, connection::import_result_message(count));
            }
        });
        return false;
    }
    profiles_.add_subscription(address, result->fetched, std::move(result->servers));
    save_profiles();
    return true;
}

void ConnectionManager::show_added_subscription(std::size_t server_count, const app::WeakRef<VelmoraToaster>& window,
                                                const std::shared_ptr<AddUnderWay>& under_way) {
    refresh_in_steps();
    // Told once they are on disk, as any import is: a kill right after the toast keeps them.
    when_saved([window, server_count, under_way] {
        under_way->telling();
        toast(window, connection::import_result_message(server_count));
    });
    // New servers have no country yet.
    resolve_countries();
}

void ConnectionManager::tell_subscription_problem(const std::optional<app::WeakRef<VelmoraToaster>>& window,
                                                  const std::string& title, const CoreError& error,
                                                  std::string_view address) {
    // A failure's sentence is too long for a toast in a narrow window: a short title, the sentence
    // behind Details.
    const std::string message = connection::subscription_message(error, address);
    if (window) {
        if (auto shown = window->lock()) velmora_toaster_add_problem(shown.get(), title.c_str(), message.c_str());
    }
    // An add or update takes up to half a minute, long enough for the user to turn to another
    // window. Not an error in the notification's sense, which would be sent even while the
    // window is in front of the user with the toast: the connection is not concerned.
    constexpr gboolean even_when_focused = FALSE;
    g_signal_emit(self_, connection_detail::signals[connection_detail::SIGNAL_NOTIFICATION], 0, title.c_str(),
                  message.c_str(), even_when_focused);
}

void ConnectionManager::count_subscription_add(bool started) {
    if (started) {
        ++subscription_adds_;
    } else if (subscription_adds_ > 0) {
        --subscription_adds_;
    }
    g_object_set(self_, "adding-subscriptions", subscription_adds_, nullptr);
}

}  // namespace velmora
