// Building widgets in the program's own style words, moving text in and out
// of the toolkit, and drawing a QR code. Interface thread only.
#pragma once

#include <adwaita.h>

#include <string>
#include <string_view>
#include <utility>

namespace view {

// A start-aligned label with the classes of the style words: "dim",
// "mono", "title", "subtitle", "caption", "heading", "numeric"; any other
// word is added as a class unchanged. It draws nothing outside itself and
// shows its text as written (no_inserted_hyphens).
GtkWidget* label(std::string_view text, std::string_view style);

// Where a label wraps inside a word, Pango draws a hyphen that the text does
// not hold. A stranger's text is shown as written: every label that may show
// one goes without (the setting is the label's own attribute list, which
// keeps across texts and markup).
void no_inserted_hyphens(GtkLabel* label);
// The same for every label inside a widget the toolkit composes (an action
// row, a dialog).
void no_inserted_hyphens_within(GtkWidget* root);
// The widget's tooltip text is shown in such a label, wrapped, rather than
// in the toolkit's own (which inserts hyphens). Once per widget is enough;
// more calls change nothing.
void tooltip_as_written(GtkWidget* widget);

// A button whose child shows an icon and a label. The style is one whole
// word: "accent", "danger", "quiet" or "pill"; anything else adds nothing.
GtkWidget* icon_label_button(const char* icon, const char* label, std::string_view style);

// A sidebar row (icon, label, a hidden count label); returns the row and
// the count label.
std::pair<GtkWidget*, GtkWidget*> nav_row(const char* icon, const char* label);

// The whole text of a buffer, hidden characters excluded.
std::string buffer_text(GtkTextBuffer* buffer);

// The text escaped for Pango markup; a NUL or an invalid sequence in it
// becomes U+FFFD.
std::string escape(std::string_view text);

// Shows the text as a QR code (level M or higher, quiet zone of 4 modules,
// 3 to 6 pixels per module). A text too long for any QR code leaves the
// image as it was.
void set_qr(GtkImage* image, std::string_view text);

// Puts the text on the default display's clipboard; nothing without one.
void copy_text(const char* text);

// Gives an icon-only control a name in the accessibility tree: its tooltip.
void name_icon_button(GtkWidget* button, const char* tooltip);

}  // namespace view
