// Feeds lines into a read-only text view that a busy engine may fill thousands of times a second.
//
// Lines wait for the next frame of the view and are written in one insert, followed by one scroll
// to the end; a view that is not on screen yet writes them when it is mapped (or when its text is
// asked for). The view keeps
// its newest `max_lines` lines: older ones leave from the top, so that a dialog left open for hours
// does not grow without bound.
#pragma once

#include <gtk/gtk.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::app {

// Schedules one idle call (default idle priority) that scrolls `scrolled` to its end, if it still
// exists then.
void scroll_to_end(GtkScrolledWindow* scrolled);

class LineFeed {
public:
    static constexpr std::size_t default_max_lines = 5000;

    // One stretch of a line in one text tag of the buffer (none: untagged).
    struct Piece {
        std::string text;
        const char* tag = nullptr;
    };

    LineFeed(GtkTextView* view, GtkScrolledWindow* scrolled, std::size_t max_lines = default_max_lines);
    LineFeed(const LineFeed&) = delete;
    LineFeed& operator=(const LineFeed&) = delete;
    ~LineFeed();

    // Replaces the whole text (pending lines are dropped) and scrolls to the end.
    void set_text(std::string_view text);
    // Adds one line below the others: a newline goes first unless the buffer (with the lines still
    // waiting) is empty.
    void append(std::vector<Piece> line);
    // Writes the waiting lines now.
    void flush();
    // The whole text, waiting lines included.
    std::string text();
    // Lines waiting for the next frame.
    std::size_t pending() const { return pending_lines_; }

    // Stops the frame callback; the dialog's dispose calls this while the view still exists.
    void detach();

private:
    static gboolean on_tick(GtkWidget* widget, GdkFrameClock* clock, gpointer self);
    static void on_map(GtkWidget* widget, gpointer self);
    void trim();

    GtkTextView* view_;
    GtkScrolledWindow* scrolled_;
    std::size_t max_lines_;
    guint tick_ = 0;
    gulong map_handler_ = 0;
    // Waiting text, the tagged stretches in it (offsets in characters) and the number of lines.
    std::string pending_;
    struct Span {
        std::size_t start, end;
        const char* tag;
    };
    std::vector<Span> spans_;
    std::size_t pending_chars_ = 0;
    std::size_t pending_lines_ = 0;
};

}  // namespace velmora::app
