// The few widgets that newer libadwaita and GTK releases bring, each with a
// same-looking stand-in built from what the older releases have. Every
// version check of the window lives here.
#pragma once

#include <adwaita.h>

namespace compat {

// A content area with a bottom bar under it (AdwToolbarView from 1.4).
GtkWidget* toolbar_view_new(GtkWidget* content, GtkWidget* bottom_bar);

// A preferences row with a numeric value (AdwSpinRow from 1.4).
GtkWidget* spin_row_new(double lower, double upper, double step, const char* title, const char* subtitle);
double spin_row_value(GtkWidget* row);
void spin_row_set_value(GtkWidget* row, double value);
// The object whose "notify::value" follows the row's value.
GObject* spin_row_value_source(GtkWidget* row);

// A confirmation dialog with named responses (AdwAlertDialog from 1.5). Its
// "response" signal is void(GtkWidget* dialog, const char* response).
GtkWidget* alert_dialog_new(GtkWindow* parent, const char* heading, const char* body);
void alert_dialog_add_response(GtkWidget* dialog, const char* id, const char* label,
                               AdwResponseAppearance appearance);
void alert_dialog_set_close_response(GtkWidget* dialog, const char* id);
void alert_dialog_set_default_response(GtkWidget* dialog, const char* id);
// A widget under the body, such as a list the body introduces. The dialog
// still opens with the keyboard on its default response.
void alert_dialog_set_extra_child(GtkWidget* dialog, GtkWidget* child);
void alert_dialog_present(GtkWidget* dialog, GtkWindow* parent);
// Closes an open dialog; callers disconnect their "response" handler first,
// since closing emits the close response.
void alert_dialog_close(GtkWidget* dialog);
// False once the dialog has been answered or closed.
bool alert_dialog_is_open(GtkWidget* dialog);

// The program's own style rules (the header lines drawn on their card), and
// those that older libadwaita lacks: a flat destructive button (the unpin
// buttons) gets the destructive colour instead of white on a light row.
// Once per display.
void install_styles(GdkDisplay* display);

// Removes every row (gtk_list_box_remove_all from GTK 4.12).
void list_box_remove_all(GtkListBox* list);

}  // namespace compat
