// The dialog where servers are added: share links or one subscription address pasted or typed,
// read from the clipboard, or read from a QR code in a clipboard image, an image file or on the
// screen. It stores nothing itself: Import emits `servers-parsed` (a VelmoraServersBox) or
// `subscription-url` (the address) and closes.
#pragma once

#include <adwaita.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server.hpp"

G_BEGIN_DECLS

// A list of servers in the order of the text's lines, passed through `servers-parsed`.
#define VELMORA_TYPE_SERVERS_BOX (velmora_servers_box_get_type())
GType velmora_servers_box_get_type(void) G_GNUC_CONST;

#define VELMORA_TYPE_IMPORT_DIALOG (velmora_import_dialog_get_type())
G_DECLARE_FINAL_TYPE(VelmoraImportDialog, velmora_import_dialog, VELMORA, IMPORT_DIALOG, AdwDialog)

G_END_DECLS

namespace velmora::app {

using ServersBox = std::vector<Server>;

VelmoraImportDialog* import_dialog_new();

// The whole text of the dialog.
std::string import_dialog_text(VelmoraImportDialog* dialog);

// Replaces the whole text (U+0000 becomes U+FFFD, which the text buffer takes); the analysis
// follows. A text with more than `import_preview_limit` bytes, or with a line longer than
// `import_preview_line_limit`, is held aside whole and the text view shows only its beginning,
// read-only: laying out megabytes, or one very long line, in a text view holds the main loop for
// seconds and delays the analysis behind it.
void import_dialog_set_text(VelmoraImportDialog* dialog, std::string text);

// The most bytes of a text the text view shows, and the most bytes of one of its lines.
inline constexpr std::size_t import_preview_limit = 64 * 1024;
inline constexpr std::size_t import_preview_line_limit = 2 * 1024;

// What the text view shows of `text` when it cannot show it whole (nothing when it can): its
// whole lines within `import_preview_limit` bytes, each line longer than
// `import_preview_line_limit` cut at a character boundary within that limit and marked with "…".
std::optional<std::string> import_preview(std::string_view text);

// Shows `text` under the text view.
void import_dialog_show_hint(VelmoraImportDialog* dialog, std::string_view text);

// The subscription address `text` consists of: its one non-blank line when that is an address.
std::optional<std::string> subscription_address(std::string_view text);

// The hint for `servers` readable links and `failed` unreadable ones (translated).
std::string import_hint(std::size_t servers, std::size_t failed);

// Reads the QR codes of the image file at `path` off the main thread, the image button
// insensitive meanwhile: the code's text replaces the dialog's text, a failure shows a hint.
void import_dialog_read_qr_file(VelmoraImportDialog* dialog, std::string path);

// True while the dialog's background work (analysis, import, image decoding) runs; for tests.
bool import_dialog_is_working(VelmoraImportDialog* dialog);

}  // namespace velmora::app
