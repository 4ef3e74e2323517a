// The rows of the manager's two lists: making them from the profile store, a number of servers at
// a time, and finding the rows of one id.
//
// A rebuild of 24,000 rows takes tens of milliseconds; made in one piece it would hold up the main
// loop, so the manager's background updates make the rows over several turns and put them in the
// list in one step at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "profile.hpp"
#include "server_object.hpp"
#include "subscription_object.hpp"

namespace velmora::connection_detail {

using Latencies = std::unordered_map<std::string, std::int32_t>;

// One rebuild of both lists. The rows it made belong to it (a full reference each) until taken.
class RowBuild {
public:
    // `number` tells this rebuild from a newer one.
    RowBuild(const Profiles& store, std::uint64_t number);
    ~RowBuild();
    RowBuild(const RowBuild&) = delete;
    RowBuild& operator=(const RowBuild&) = delete;

    std::uint64_t number() const { return number_; }

    // Makes the rows of at most `most` more servers, in store order; true once every server has
    // its row. Reads the store only during the call.
    bool make_server_rows(const Profiles& store, const Latencies& latencies, std::size_t most);

    // True when the store no longer holds as many servers as when the build started: the rows
    // made so far may belong to other servers, and the build must start again.
    bool store_resized(const Profiles& store) const { return store.servers.size() != server_count_; }

    // Gives every row made so far the latency `latencies` holds for it now (values recorded while
    // the build was spread over several turns).
    void update_latencies(const Latencies& latencies);

    // One new subscription row per stored subscription (full references for the caller), counting
    // the servers this build has rows for; `updating` holds the subscriptions whose download runs.
    std::vector<VelmoraSubscriptionObject*> make_subscription_rows(
        const Profiles& store, const std::unordered_map<std::string, std::size_t>& updating) const;

    // The server rows, handed over with their references.
    std::vector<VelmoraServerObject*> take_server_rows() { return std::exchange(server_rows_, {}); }

    // Of the selected server, when the build has its row; empty otherwise.
    const std::string& selected_name() const { return selected_name_; }
    const std::string& selected_flag() const { return selected_flag_; }

private:
    struct Group {
        std::string name;
        std::uint64_t servers = 0;
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    std::uint64_t number_;
    std::size_t server_count_;
    std::size_t next_ = 0;
    OptionalText selection_;
    // Subscriptions by id: the name in front of their servers' subtitles and how many rows they have.
    std::unordered_map<std::string, Group, Hash, std::equal_to<>> groups_;
    std::vector<VelmoraServerObject*> server_rows_;
    std::string selected_name_;
    std::string selected_flag_;
};

// The rows of each id among a list's rows, made on the first look-up after the list changed: a
// rebuild then costs nothing for it, and a change of one row (a latency) needs no scan.
template <typename Item>
class RowIndex {
public:
    using IdOf = const std::string& (*)(Item*);
    explicit RowIndex(IdOf id_of) : id_of_(id_of) {}

    // Forgets the rows; the next look-up indexes `rows` anew.
    void clear() {
        entries_.clear();
        built_ = false;
    }

    // The rows among `rows` whose id is `id`, each with a new reference for the caller. Ids are
    // rarely shared, so one row fits without an allocation.
    using Found = boost::container::small_vector<Item*, 2>;
    Found find(const std::vector<Item*>& rows, const std::string& id);

private:
    IdOf id_of_;
    bool built_ = false;
    // The hash of each row's id, sorted: one allocation for the whole list, none per row.
    std::vector<std::pair<std::size_t, Item*>> entries_;
};

extern template class RowIndex<VelmoraServerObject>;
extern template class RowIndex<VelmoraSubscriptionObject>;

}  // namespace velmora::connection_detail
