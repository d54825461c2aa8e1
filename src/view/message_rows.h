// The message list's rows as a list model, so that a GtkListView builds
// widgets only for the rows on screen. Items are GtkStringObjects holding
// the places of the rows; each row widget is named "{folder}|{id}".
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ops.h"

namespace view {

// A new, empty model (a GListModel; the caller owns the reference). Its
// items are plain GObjects standing for places in the list; the row of a
// place is read with message_rows_at.
GListModel* message_rows_new();

// Shows these rows of the folder. Only the changed stretch between the
// common head and tail is announced, so the list keeps its scroll position
// and focus; equal rows announce nothing (and copy nothing). Returns whether
// anything changed.
bool message_rows_set(GListModel* model, Folder folder, const std::vector<Row>& rows);

// The folder whose rows the model holds.
Folder message_rows_folder(GListModel* model);
// The row at a position, null past the end.
const Row* message_rows_at(GListModel* model, guint position);
// The position of the row with this id, if listed.
std::optional<guint> message_rows_find(GListModel* model, std::string_view id);

// A message row's name: the folder's index, "|", the id.
std::string message_row_name(Folder folder, std::string_view id);

// The list view over the model, with single selection. `activated` gets the
// name of a row that is clicked once or activated from the keyboard.
GtkWidget* message_list_new(GListModel* model, std::function<void(const std::string& name)> activated);

// Selects the position in the list view, or nothing.
void message_list_select(GtkListView* list, std::optional<guint> position);

}  // namespace view
