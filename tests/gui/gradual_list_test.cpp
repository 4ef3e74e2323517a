// The servers list lets a long list into its view a few rows a frame: the view makes a row for every
// item near what it shows, and making two hundred of them in one turn of the main loop holds the
// window. Driven through a real list view in a mapped window on the virtual display.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gradual_list.hpp"
#include "ui_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using velmora::app::gradual_list::attach;

constexpr guint per_frame = 20;
// The view makes rows for a couple of items beyond the ones it was given room for.
constexpr guint view_margin = 8;

std::vector<std::string> strings(GListModel* model) {
    std::vector<std::string> out;
    for (guint i = 0; i < g_list_model_get_n_items(model); ++i) {
        auto* item = GTK_STRING_OBJECT(g_list_model_get_item(model, i));
        out.emplace_back(gtk_string_object_get_string(item));
        g_object_unref(item);
    }
    return out;
}

std::vector<std::string> numbered(const std::string& prefix, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

// Replaces `removed` items of `list` at `position` with `added` in one change.
void splice(GtkStringList* list, guint position, guint removed, const std::vector<std::string>& added) {
    std::vector<const char*> texts;
    for (const auto& text : added) texts.push_back(text.c_str());
    texts.push_back(nullptr);
    gtk_string_list_splice(list, position, removed, texts.data());
}

class GradualList : public ::testing::Test {
protected:
    void SetUp() override {
        velmora::testing::start_gtk();
        store_ = gtk_string_list_new(nullptr);
    }

    void TearDown() override {
        if (window_) gtk_window_destroy(GTK_WINDOW(window_));
        velmora::testing::pump_for(50ms);
        g_object_unref(store_);
    }

    // A window of the size users see, with a list view over the store, mapped.
    void show(guint rows_per_frame = per_frame, guint rows_first = per_frame) {
        GtkListItemFactory* factory = gtk_signal_list_item_factory_new();
        g_signal_connect(factory, "setup", G_CALLBACK(+[](GtkSignalListItemFactory*, GObject* item, gpointer) {
                             gtk_list_item_set_child(GTK_LIST_ITEM(item), gtk_label_new(""));
                         }),
                         nullptr);
        g_signal_connect(factory, "bind", G_CALLBACK(+[](GtkSignalListItemFactory*, GObject* object, gpointer made) {
                             auto* item = GTK_LIST_ITEM(object);
                             auto* text = GTK_STRING_OBJECT(gtk_list_item_get_item(item));
                             gtk_label_set_text(GTK_LABEL(gtk_list_item_get_child(item)), gtk_string_object_get_string(text));
                             ++*static_cast<guint*>(made);
                         }),
                         &made_);
        view_ = gtk_list_view_new(nullptr, factory);
        shown_ = attach(G_LIST_MODEL(store_), view_, rows_per_frame, 256, rows_first);
        gtk_list_view_set_model(GTK_LIST_VIEW(view_), GTK_SELECTION_MODEL(gtk_no_selection_new(shown_)));
        GtkWidget* scrolled = gtk_scrolled_window_new();
        gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), view_);
        window_ = gtk_window_new();
        gtk_window_set_default_size(GTK_WINDOW(window_), 600, 800);
        gtk_window_set_child(GTK_WINDOW(window_), scrolled);
        gtk_window_present(GTK_WINDOW(window_));
        ASSERT_TRUE(velmora::testing::pump_until([&] { return gtk_widget_get_mapped(view_); }));
    }

    // Makes `change`, then runs the main loop a turn at a time until the view shows what the store
    // holds; the most rows the view made in one turn (the change's own turn included).
    guint most_rows_in_one_turn(const std::function<void()>& change) {
        guint before = made_;
        change();
        guint most = made_ - before;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        const auto same = [&] {
            return g_list_model_get_n_items(shown_) == g_list_model_get_n_items(G_LIST_MODEL(store_)) &&
                   strings(shown_) == strings(G_LIST_MODEL(store_));
        };
        while (!same()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the view shows " << g_list_model_get_n_items(shown_) << " of "
                              << g_list_model_get_n_items(G_LIST_MODEL(store_)) << " items";
                break;
            }
            before = made_;
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
            most = std::max(most, made_ - before);
        }
        return most;
    }

    GtkStringList* store_ = nullptr;
    GtkWidget* window_ = nullptr;
    GtkWidget* view_ = nullptr;
    GListModel* shown_ = nullptr;  // the view's selection model holds it
    guint made_ = 0;
};

TEST_F(GradualList, ALongListReachesTheViewAFewRowsATurn) {
    show();
    const auto servers = numbered("server ", 5000);
    const guint most = most_rows_in_one_turn([&] { splice(store_, 0, 0, servers); });
    EXPECT_LE(most, per_frame + view_margin);
    // The view still made the rows it keeps around what it shows, only spread over turns.
    EXPECT_GE(made_, 150u);
    EXPECT_EQ(strings(shown_), servers);
}

TEST_F(GradualList, AShortListIsShownAtOnce) {
    splice(store_, 0, 0, numbered("s", 5));
    show();
    EXPECT_EQ(strings(shown_), numbered("s", 5));
    // Items added later reach the view by the next frame.
    const guint most = most_rows_in_one_turn([&] { splice(store_, 5, 0, {"t0", "t1", "t2"}); });
    EXPECT_LE(most, per_frame + view_margin);
    EXPECT_EQ(g_list_model_get_n_items(shown_), 8u);
}

TEST_F(GradualList, ChangesToAListShownWholePassStraightThrough) {
    struct Case {
        std::string name;
        std::function<void()> change;
    };
    const std::vector<Case> cases = {
        {"one added at the end", [&] { splice(store_, 5000, 0, {"last"}); }},
        {"one removed at the front", [&] { splice(store_, 0, 1, {}); }},
        {"every item replaced in one change", [&] { splice(store_, 0, 5000, numbered("other ", 5000)); }},
        {"a few hundred removed from the middle", [&] { splice(store_, 1000, 300, {}); }},
    };
    show();
    for (const auto& c : cases) {
        splice(store_, 0, g_list_model_get_n_items(G_LIST_MODEL(store_)), numbered("server ", 5000));
        most_rows_in_one_turn([] {});
        c.change();
        // No turn of the loop in between: a list shown whole is the store itself.
        EXPECT_EQ(strings(shown_), strings(G_LIST_MODEL(store_))) << c.name;
    }
}

TEST_F(GradualList, AListFromNothingFillsTheWindowAtOnceThenGrowsAFewRowsAFrame) {
    show(5, 20);
    splice(store_, 0, 0, numbered("server ", 5000));
    std::vector<guint> sizes{g_list_model_get_n_items(shown_)};
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sizes.back() < 5000u && std::chrono::steady_clock::now() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
        const guint size = g_list_model_get_n_items(shown_);
        if (size != sizes.back()) sizes.push_back(size);
    }
    ASSERT_GE(sizes.size(), 3u);
    EXPECT_EQ(sizes[0], 0u);
    EXPECT_EQ(sizes[1], 20u) << "the first frame fills the window";
    for (std::size_t i = 2; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i] - sizes[i - 1], 5u) << "step " << i;
    EXPECT_EQ(sizes.back(), 5000u);
}

TEST_F(GradualList, AListThatShrankIsLetInGraduallyAgain) {
    show();
    most_rows_in_one_turn([&] { splice(store_, 0, 0, numbered("server ", 5000)); });
    most_rows_in_one_turn([&] { splice(store_, 0, 5000, {"only"}); });
    ASSERT_EQ(strings(shown_), std::vector<std::string>{"only"});
    const auto again = numbered("again ", 5000);
    const guint most = most_rows_in_one_turn([&] { splice(store_, 1, 0, again); });
    EXPECT_LE(most, per_frame + view_margin);
    EXPECT_EQ(g_list_model_get_n_items(shown_), 5001u);
}

TEST_F(GradualList, AViewGoneWhileTheListGrowsLeavesNothingBehind) {
    show();
    GListModel* shown = G_LIST_MODEL(g_object_ref(shown_));
    splice(store_, 0, 0, numbered("server ", 5000));
    ASSERT_TRUE(velmora::testing::pump_until([&] { return g_list_model_get_n_items(shown) > per_frame; }));
    ASSERT_LT(g_list_model_get_n_items(shown), 5000u);
    gtk_window_destroy(GTK_WINDOW(window_));
    window_ = nullptr;
    velmora::testing::pump_for(100ms);
    // The list the view had still follows the store's changes, and nothing grows it any more.
    const guint before = g_list_model_get_n_items(shown);
    splice(store_, 0, 5000, numbered("other ", 10));
    splice(store_, 10, 0, numbered("more ", 5000));
    velmora::testing::pump_for(100ms);
    EXPECT_EQ(g_list_model_get_n_items(shown), std::min<guint>(before, 10));
    g_object_unref(shown);
}

}  // namespace
