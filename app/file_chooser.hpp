// Choosing one file to open with the desktop's file dialog, from a main-context coroutine.
#pragma once

#include <gtk/gtk.h>

#include <initializer_list>
#include <string>

#include "gio_await.hpp"
#include "object_ref.hpp"
#include "runtime.hpp"

namespace velmora::app {

// What the dialog offers: its title and one filter of MIME types and name patterns.
struct FileChoice {
    std::string title;
    std::string filter_name;
    std::initializer_list<const char*> mime_types;
    std::initializer_list<const char*> patterns;
};

// Opens a modal dialog over `parent` (may be null) and resumes with the chosen file, or with
// nothing when the user dismissed it or it failed.
inline MainTask<ObjectRef<GFile>> choose_file(GtkWindow* parent, FileChoice choice) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, choice.filter_name.c_str());
    for (const char* type : choice.mime_types) gtk_file_filter_add_mime_type(filter, type);
    for (const char* pattern : choice.patterns) gtk_file_filter_add_pattern(filter, pattern);
    GListStore* filters = g_list_store_new(GTK_TYPE_FILE_FILTER);
    g_list_store_append(filters, filter);
    g_object_unref(filter);
    auto chooser = ObjectRef<GtkFileDialog>::adopt(gtk_file_dialog_new());
    gtk_file_dialog_set_title(chooser.get(), choice.title.c_str());
    gtk_file_dialog_set_modal(chooser.get(), TRUE);
    gtk_file_dialog_set_filters(chooser.get(), G_LIST_MODEL(filters));
    g_object_unref(filters);
    auto result = co_await gio_async([&](GAsyncReadyCallback callback, gpointer data) {
        gtk_file_dialog_open(chooser.get(), parent, nullptr, callback, data);
    });
    co_await throw_if_cancelled();
    co_return ObjectRef<GFile>::adopt(gtk_file_dialog_open_finish(chooser.get(), result.get(), nullptr));
}

}  // namespace velmora::app
