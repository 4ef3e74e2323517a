/*
 * Tests the editing operations of Profiles: adding a subscription from a fetch, applying a later
 * fetch to it, removing subscriptions and servers, and renaming a server. Helpers build VLESS
 * servers that differ only in name and port, wrap them in a FetchedSubscription and look entries
 * up by name. StoreWithSubscription gives most tests a manual server followed by a three-server
 * subscription whose entries carry a country. The tests fix how entry ids, countries and the
 * selected id carry across an update, where the updated subscription's servers land in the list,
 * and that a call that fails leaves the store equal to a copy taken before it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "profile.hpp"
#include "subscription.hpp"

using namespace velmora;

namespace {

// Protocol, address and auth are the same for every server made here, so name, port and any
// transport set later are what tell two of them apart during an update.
Server server(const std::string& name, std::uint16_t port = 443) {
    Server s;
    s.name = name;
    s.protocol = Protocol::Vless;
    s.address = "node.example.net";
    s.port = port;
    s.auth = Auth::Vless{"0b7c4f7e-6d2a-4c1b-9f3e-000000000001", std::nullopt};
    return s;
}

FetchedSubscription fetched(std::vector<Server> servers) {
    FetchedSubscription f;
    f.servers = std::move(servers);
    return f;
}

// Names in list order; tests compare these vectors to see where entries moved.
std::vector<std::string> names(const Profiles& p) {
    std::vector<std::string> out;
    for (const auto& e : p.servers) out.push_back(e.server.name);
    return out;
}

// Returns the first entry with the name; when names repeat, later ones are reached by index
// instead.
const ServerEntry& entry_named(const Profiles& p, const std::string& name) {
    const auto it = std::ranges::find_if(p.servers, [&](const ServerEntry& e) { return e.server.name == name; });
    EXPECT_NE(it, p.servers.end()) << name;
    return *it;
}

// A store with one manual server "manual" and a subscription holding "a", "b" and "c".
struct StoreWithSubscription {
    Profiles store;
    std::string id;

    // The manual server is pushed directly and has no group, while add_subscription sets group on
    // the subscription's entries, so only those get the country "DE" that the update tests expect
    // to survive.
    StoreWithSubscription() {
        store.servers.push_back(ServerEntry::create(server("manual", 1)));
        id = store.add_subscription("https://sub.example.com/s", fetched({server("a"), server("b"), server("c")}));
        for (auto& e : store.servers) {
            if (e.group) e.country = "DE";
        }
    }
};

}  // namespace

TEST(AddSubscription, NamesItAfterTheTitleOrTheHostOrTheAddress) {
    struct Case { const char* address; OptionalText title; const char* name; };
    // Without a title, the name is the URL host in lower case with no port, path or query. An IPv6
    // host keeps its brackets, a non-ASCII host comes back in xn-- form, and text with no host is
    // kept whole; a URL with an empty host yields an empty name.
    const Case cases[] = {
        {"https://Sub.EXAMPLE.com:8443/api/v1/sub?token=abc", std::nullopt, "sub.example.com"},
        {"https://sub.example.com/s", "My Provider", "My Provider"},
        {"http://[2001:DB8::1]/s", std::nullopt, "[2001:db8::1]"},
        {"https://b\xC3\xBC" "cher.example/s", std::nullopt, "xn--bcher-kva.example"},
        {"not a url at all", std::nullopt, "not a url at all"},
        {"mailto:someone", std::nullopt, "mailto:someone"},
        {"sc://", std::nullopt, ""},  // a URL with an empty host
    };
    for (const auto& c : cases) {
        Profiles store;
        FetchedSubscription f = fetched({server("a")});
        f.title = c.title;
        const std::string id = store.add_subscription(c.address, f);
        ASSERT_EQ(store.subscriptions.size(), 1u);
        EXPECT_EQ(store.subscriptions[0].id, id);
        EXPECT_EQ(store.subscriptions[0].name, c.name) << c.address;
        EXPECT_EQ(store.subscriptions[0].url, c.address);
    }
}

TEST(AddSubscription, AnAddressThatIsNotUtf8IsStoredAsTextAndTheStoreStillSaves) {
    struct Case { const char* address; const char* url; const char* name; };
    // In the url column, each invalid byte is replaced by the same three-byte sequence; the name
    // comes from the host when one parses, and otherwise from the cleaned text.
    const Case cases[] = {
        {"https://sub.example.com/s?\xFF", "https://sub.example.com/s?\xEF\xBF\xBD", "sub.example.com"},
        {"not \xC3 a url", "not \xEF\xBF\xBD a url", "not \xEF\xBF\xBD a url"},
    };
    for (const auto& c : cases) {
        Profiles store;
        store.add_subscription(c.address, fetched({server("a")}));
        EXPECT_EQ(store.subscriptions.at(0).url, c.url);
        EXPECT_EQ(store.subscriptions.at(0).name, c.name);
        // to_json's result is true on success, so this shows that the cleaned text no longer stops
        // the store from serialising.
        EXPECT_TRUE(store.to_json()) << c.address;
    }
}

TEST(AddSubscription, StoresTheFetchAndSelectsTheFirstServerOfAnEmptyStore) {
    Profiles store;
    FetchedSubscription f = fetched({server("a"), server("b")});
    f.moved_to = "https://new.example.com/s";
    f.user_info = UserInfo{1, 2, 3, 4};
    f.update_interval = 7200;
    f.web_page_url = "https://provider.example/";
    const auto before = static_cast<std::uint64_t>(std::time(nullptr));
    // The name is built from this address trimmed and lowercased, while url takes the fetch's
    // moved_to instead of the address.
    const std::string id = store.add_subscription(" https://Old.example.com/s ", f);
    const Subscription& s = store.subscriptions.at(0);
    EXPECT_EQ(s.url, "https://new.example.com/s");
    EXPECT_EQ(s.name, "old.example.com");  // from the address the user gave
    EXPECT_EQ(s.user_info, f.user_info);
    EXPECT_EQ(s.update_interval, 7200u);
    EXPECT_EQ(s.web_page_url, "https://provider.example/");
    EXPECT_EQ(s.support_url, std::nullopt);
    // The lower bound is read before the call, so last_update must be set from the clock during
    // it.
    EXPECT_GE(s.last_update, before);
    ASSERT_EQ(store.servers.size(), 2u);
    for (const auto& e : store.servers) {
        EXPECT_EQ(e.group, id);
        // Entry ids are 36 characters long, the length of a hyphenated UUID, and are distinct per
        // entry.
        EXPECT_EQ(e.id.size(), 36u);
        EXPECT_EQ(e.country, std::nullopt);
    }
    EXPECT_NE(store.servers[0].id, store.servers[1].id);
    // The store had no selection, so the first new entry becomes selected.
    EXPECT_EQ(store.selected, store.servers[0].id);

    // Without an interval the default applies; adding the same address again makes a second copy.
    const std::string again = store.add_subscription(" https://Old.example.com/s ", fetched({server("a")}));
    // Addresses are not deduplicated: a second add gets a new id, appends its server and leaves
    // the existing selection as it was.
    EXPECT_NE(again, id);
    EXPECT_EQ(store.subscriptions.at(1).update_interval, default_update_interval);
    EXPECT_EQ(store.servers.size(), 3u);
    EXPECT_EQ(store.selected, store.servers[0].id);
}

TEST(ApplySubscriptionUpdate, UnchangedServersKeepIdsAndCountriesAndMoveToTheEnd) {
    StoreWithSubscription f;
    Profiles& store = f.store;
    store.servers.push_back(ServerEntry::create(server("manual later", 2)));
    // The subscription's servers now stand between the two manual ones.
    ASSERT_EQ(names(store), (std::vector<std::string>{"manual", "a", "b", "c", "manual later"}));
    const std::string id_a = entry_named(store, "a").id;
    const std::string id_c = entry_named(store, "c").id;

    // Entries of other groups keep their order and come first, followed by the subscription's
    // entries in fetched order, so "manual later" moves ahead of them; matched servers keep their
    // id and country, and "new" gets a fresh entry with no country.
    ASSERT_TRUE(store.apply_subscription_update(f.id, fetched({server("c"), server("a"), server("new")})));
    EXPECT_EQ(names(store), (std::vector<std::string>{"manual", "manual later", "c", "a", "new"}));
    EXPECT_EQ(entry_named(store, "a").id, id_a);
    EXPECT_EQ(entry_named(store, "c").id, id_c);
    EXPECT_EQ(entry_named(store, "a").country, "DE");
    EXPECT_EQ(entry_named(store, "new").country, std::nullopt);
    EXPECT_EQ(entry_named(store, "new").group, f.id);
    // subscription_servers yields this group's entries in list order, which puts "c" first.
    EXPECT_EQ(std::ranges::distance(store.subscription_servers(f.id)), 3);
    EXPECT_EQ(store.subscription_servers(f.id).front().server.name, "c");
}

TEST(ApplySubscriptionUpdate, AServerListedTwiceGetsTwoEntries) {
    StoreWithSubscription f;
    Profiles& store = f.store;
    const std::string id_a = entry_named(store, "a").id;
    // Each old entry can be matched by one fetched copy only, so the second "a" finds none left
    // and gets a new id and no country.
    store.apply_subscription_update(f.id, fetched({server("a"), server("a")}));
    ASSERT_EQ(names(store), (std::vector<std::string>{"manual", "a", "a"}));
    EXPECT_EQ(store.servers[1].id, id_a);
    EXPECT_EQ(store.servers[1].country, "DE");
    EXPECT_NE(store.servers[2].id, id_a);
    EXPECT_EQ(store.servers[2].country, std::nullopt);

    // Both previous copies are matched, in order, by the next identical download.
    const std::string first = store.servers[1].id;
    const std::string second = store.servers[2].id;
    // Matching follows list order: the first fetched "a" takes the first old entry and the second
    // takes the second.
    store.apply_subscription_update(f.id, fetched({server("a"), server("a")}));
    EXPECT_EQ(store.servers[1].id, first);
    EXPECT_EQ(store.servers[2].id, second);
}

TEST(ApplySubscriptionUpdate, ServersAlikeButForTheirTransportAreToldApart) {
    Server ws = server("same");
    ws.transport = Transport::Ws{"/one", std::nullopt};
    Server other_path = ws;
    other_path.transport = Transport::Ws{"/two", std::nullopt};
    Profiles store;
    const std::string id = store.add_subscription("https://sub.example.com/s", fetched({ws, other_path}));
    const std::string id_one = store.servers[0].id;
    const std::string id_two = store.servers[1].id;
    // The fetch reverses the order and each id follows its server, which shows the ws path is part
    // of the comparison.
    store.apply_subscription_update(id, fetched({other_path, ws}));
    EXPECT_EQ(store.servers[0].id, id_two);
    EXPECT_EQ(store.servers[1].id, id_one);
}

TEST(ApplySubscriptionUpdate, TheSelectionStaysOnlyWithAnUnchangedServer) {
    struct Case {
        const char* name;
        const char* selected;                 // server name selected before the update
        std::vector<Server> fetched;
        const char* selected_after;           // server name selected afterwards
    };
    // A changed port makes "b" a different server, so, as when it is dropped, the selection moves
    // to the first entry, the manual server; a selection outside the subscription stays even when
    // the fetch replaces all of its servers.
    const Case cases[] = {
        {"unchanged", "b", {server("a"), server("b")}, "b"},
        {"changed port", "b", {server("a"), server("b", 8443)}, "manual"},
        {"dropped", "b", {server("a")}, "manual"},
        {"outside the subscription", "manual", {server("x")}, "manual"},
    };
    for (const auto& c : cases) {
        StoreWithSubscription f;
        Profiles& store = f.store;
        store.selected = entry_named(store, c.selected).id;
        store.apply_subscription_update(f.id, fetched(c.fetched));
        ASSERT_TRUE(store.selected) << c.name;
        // The projection onto ServerEntry::id compares each entry's id with the selected id.
        const auto it = std::ranges::find(store.servers, *store.selected, &ServerEntry::id);
        ASSERT_NE(it, store.servers.end()) << c.name;
        EXPECT_EQ(it->server.name, c.selected_after) << c.name;
    }

}

TEST(ApplySubscriptionUpdate, TheSelectionNeverMovesToAnEqualServerElsewhere) {
    struct Case {
        const char* name;
        bool select_in_updated;  // the selected "b" belongs to the subscription updated, or to another
    };
    const Case cases[] = {{"selected in the updated subscription", true}, {"selected elsewhere", false}};
    for (const auto& c : cases) {
        // A manual "b" first, then two subscriptions that both list "b".
        Profiles store;
        store.servers.push_back(ServerEntry::create(server("b")));
        const std::string first = store.add_subscription("https://one.example.com/s", fetched({server("b")}));
        const std::string second = store.add_subscription("https://two.example.com/s", fetched({server("a"), server("b")}));
        // owner picks which subscription's "b" is selected; the second subscription starts with
        // "a", so its "b" is the entry after the first one found.
        const std::string& owner = c.select_in_updated ? first : second;
        const auto selected = std::ranges::find_if(store.servers, [&](const ServerEntry& e) { return e.group == owner; });
        store.selected = (c.select_in_updated ? *selected : *std::next(selected)).id;
        const OptionalText before = store.selected;

        // Only the first subscription is updated, and its "b" is still in the fetch, so in both
        // cases the selected id must stay and must not switch to the manual or other equal "b".
        store.apply_subscription_update(first, fetched({server("b"), server("c")}));
        EXPECT_EQ(store.selected, before) << c.name;
    }

    // A selected server that went passes to an equal one of its own subscription, not the manual one.
    Profiles store;
    store.servers.push_back(ServerEntry::create(server("b")));
    // The entries are the manual "b" and then the subscription's two "b"s, so index 2 is the
    // second of those.
    const std::string id = store.add_subscription("https://one.example.com/s", fetched({server("b"), server("b")}));
    store.selected = store.servers[2].id;  // the second "b" of the subscription
    // The one fetched "b" matches the first old "b" and keeps its id, so the selected second one
    // is dropped; the selection goes to the subscription's remaining "b", which now sits at index
    // 2, behind "a".
    store.apply_subscription_update(id, fetched({server("a"), server("b")}));
    ASSERT_EQ(names(store), (std::vector<std::string>{"b", "a", "b"}));
    EXPECT_EQ(store.selected, store.servers[2].id);
}

TEST(ApplySubscriptionUpdate, ValuesTheFetchLacksStay) {
    StoreWithSubscription f;
    Profiles& store = f.store;
    Subscription& s = store.subscriptions[0];
    s.name = "Kept name";
    s.user_info = UserInfo{1, 2, 3, 4};
    s.update_interval = 3600;
    s.web_page_url = "https://provider.example/";
    s.last_update = 1;
    // A fetch with no title, user info, interval or page URL leaves the stored name, url and
    // values in place and refreshes only last_update.
    ASSERT_TRUE(store.apply_subscription_update(f.id, fetched({server("a")})));
    const Subscription& kept = store.subscriptions[0];
    EXPECT_EQ(kept.name, "Kept name");
    EXPECT_EQ(kept.url, "https://sub.example.com/s");
    EXPECT_EQ(kept.user_info, (UserInfo{1, 2, 3, 4}));
    EXPECT_EQ(kept.update_interval, 3600u);
    EXPECT_EQ(kept.web_page_url, "https://provider.example/");
    EXPECT_GT(kept.last_update, 1u);

    FetchedSubscription full = fetched({server("a")});
    full.title = "New name";
    full.moved_to = "https://moved.example.com/s";
    // user_info is replaced as a whole, not merged field by field: the nullopt fields come
    // through.
    full.user_info = UserInfo{std::nullopt, std::nullopt, 9, std::nullopt};
    full.update_interval = 43200;
    full.support_url = "https://help.example/";
    ASSERT_TRUE(store.apply_subscription_update(f.id, full));
    const Subscription& updated = store.subscriptions[0];
    EXPECT_EQ(updated.name, "New name");
    EXPECT_EQ(updated.url, "https://moved.example.com/s");
    EXPECT_EQ(updated.user_info, full.user_info);
    EXPECT_EQ(updated.update_interval, 43200u);
    // This fetch has no page URL, so the earlier one stays while the other fields change.
    EXPECT_EQ(updated.web_page_url, "https://provider.example/");
    EXPECT_EQ(updated.support_url, "https://help.example/");

    // Profiles is compared with ==, so an unknown id must return false and leave every field as it
    // was.
    const Profiles before = store;
    EXPECT_FALSE(store.apply_subscription_update("no-such-id", full));
    EXPECT_EQ(store, before);
}

TEST(RemoveSubscription, TakesItsServersAndMovesALostSelection) {
    {
        // Removing the subscription that holds the selected "b" moves the selection to the first
        // remaining entry.
        StoreWithSubscription f;
        f.store.selected = entry_named(f.store, "b").id;
        EXPECT_TRUE(f.store.remove_subscription(f.id));
        EXPECT_TRUE(f.store.subscriptions.empty());
        EXPECT_EQ(names(f.store), (std::vector<std::string>{"manual"}));
        EXPECT_EQ(f.store.selected, f.store.servers[0].id);
    }
    {
        StoreWithSubscription f;
        // With nothing selected, removing a subscription still selects the first remaining entry.
        f.store.selected.reset();
        EXPECT_TRUE(f.store.remove_subscription(f.id));
        EXPECT_EQ(f.store.selected, f.store.servers[0].id);
    }
    {
        StoreWithSubscription f;
        // With no entry left, the selection becomes nullopt.
        f.store.servers.erase(f.store.servers.begin());  // only the subscription's servers
        EXPECT_TRUE(f.store.remove_subscription(f.id));
        EXPECT_TRUE(f.store.servers.empty());
        EXPECT_EQ(f.store.selected, std::nullopt);
    }
    {
        StoreWithSubscription f;
        f.store.selected = entry_named(f.store, "manual").id;
        const Profiles before = f.store;
        EXPECT_FALSE(f.store.remove_subscription("no-such-id"));
        EXPECT_EQ(f.store, before);
        EXPECT_TRUE(f.store.remove_subscription(f.id));
        // A selection outside the removed subscription is kept.
        EXPECT_EQ(f.store.selected, before.selected);
    }
}

TEST(RemoveSubscription, AnIdTakenFromTheStoreItselfRemovesOnlyThatSubscription) {
    StoreWithSubscription f;
    Profiles& store = f.store;
    const std::string other = store.add_subscription("https://other.example.com/s", fetched({server("x"), server("y")}));
    // The id lives inside the subscription that goes first; its servers must still be matched by it.
    ASSERT_TRUE(store.remove_subscription(store.subscriptions[0].id));
    ASSERT_EQ(store.subscriptions.size(), 1u);
    EXPECT_EQ(store.subscriptions[0].id, other);
    EXPECT_EQ(names(store), (std::vector<std::string>{"manual", "x", "y"}));
}

TEST(RemoveServer, MovesOnlyTheSelectionItTook) {
    StoreWithSubscription f;
    Profiles& store = f.store;
    const std::string id_b = entry_named(store, "b").id;
    store.selected = id_b;

    const Profiles before = store;
    // remove_server returns the removed entry, or nullopt with no change for an unknown id.
    EXPECT_EQ(store.remove_server("no-such-id"), std::nullopt);
    EXPECT_EQ(store, before);

    const auto removed_c = store.remove_server(entry_named(store, "c").id);
    ASSERT_TRUE(removed_c);
    EXPECT_EQ(removed_c->server.name, "c");
    // Removing an entry that is not selected leaves the selection alone.
    EXPECT_EQ(store.selected, id_b);

    const auto removed_b = store.remove_server(id_b);
    ASSERT_TRUE(removed_b);
    EXPECT_EQ(removed_b->group, f.id);
    // Removing the selected entry moves the selection to the first remaining entry.
    EXPECT_EQ(store.selected, store.servers[0].id);
    EXPECT_EQ(names(store), (std::vector<std::string>{"manual", "a"}));

    // Nothing selected stays nothing selected.
    store.selected.reset();
    // Unlike remove_subscription with nothing selected, remove_server leaves the selection empty
    // here.
    store.remove_server(store.servers[0].id);
    EXPECT_EQ(store.selected, std::nullopt);
    // Only "a" is left, so once the selected last entry is removed there is nothing for the
    // selection to move to.
    store.selected = store.servers[0].id;
    store.remove_server(store.servers[0].id);
    EXPECT_EQ(store.selected, std::nullopt);
}

TEST(RenameServer, StoresTheTrimmedName) {
    StoreWithSubscription f;
    Profiles& store = f.store;
    const std::string id = entry_named(store, "a").id;
    // The leading spaces and the trailing multibyte sequence are both trimmed, so the stored name
    // is "Fast one".
    EXPECT_TRUE(store.rename_server(id, "  Fast one\xE3\x80\x80"));
    EXPECT_EQ(entry_named(store, "Fast one").id, id);
    // Renaming to the current name still succeeds.
    EXPECT_TRUE(store.rename_server(id, "Fast one"));
    // A name that trims to nothing is refused.
    EXPECT_FALSE(store.rename_server(id, " \t\n"));
    // Bytes that are not UTF-8 would make every later save of the store fail.
    EXPECT_FALSE(store.rename_server(id, "Fast \xFF one"));
    // After the refused rename the store still serialises; if it fails, the error text is printed.
    EXPECT_TRUE(store.to_json()) << store.to_json().error();
    EXPECT_FALSE(store.rename_server("no-such-id", "Name"));
    EXPECT_EQ(entry_named(store, "Fast one").id, id);

    // A renamed subscription server no longer equals its fetched twin.
    store.apply_subscription_update(f.id, fetched({server("a"), server("b"), server("c")}));
    EXPECT_NE(entry_named(store, "a").id, id);
    EXPECT_EQ(std::ranges::count(store.servers, std::string("Fast one"), [](const ServerEntry& e) { return e.server.name; }), 0);
}
