// The main window's widget tree and the view's public entry points.
//
//   LumetraWidgets::new_  builds the tree once (frame, sidebar, the seven
//                         pages), wires every control to post one Message
//   view::render          brings the tree in line with the model after every
//                         update
//   view::run             starts the toolkit application around both
#pragma once

#include <adwaita.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gobj.h"
#include "model.h"
#include "runtime.h"

// The rows that the message list shows: a list model of the row names
// ("{folder}|{id}", as GtkStringObject items) over the rows themselves.
// Defined in message_rows.h.
struct MessageRows;

// The confirmation dialog that view::render presented, with the handler that
// posts its answer (disconnected before render closes it, so closing from
// code posts nothing).
struct PresentedDialog {
    view::Ref<GtkWidget> dialog;  // an alert dialog (compat.h)
    gulong response_handler = 0;
    Dialog shown;  // the model's dialog it was built from
};

struct LumetraWidgets {
    std::array<view::Ref<GtkLabel>, 4> count_labels;     // Inbox, Requests, Sent, Drafts
    std::array<view::Ref<GtkLabel>, 4> identity_labels;  // Address, Key, Fingerprint, Rotations
    std::vector<view::Ref<GtkWidget>> pin_rows;          // AdwActionRows render added to pins_group
    view::Ref<GtkWindow> window;
    view::Ref<AdwWindowTitle> window_title;
    view::Ref<GtkListBox> folder_list;
    view::Ref<GtkListBoxRow> drafts_row;
    view::Ref<GtkListBox> settings_list;
    view::Ref<GtkButton> fetch_button;
    view::Ref<GtkButton> write_button;
    view::Ref<GtkStack> main_stack;
    view::Ref<GtkStack> list_stack;
    // The message list is a GtkListView over `message_rows` with single
    // selection, so that a folder of thousands of rows shows at once. Each
    // row is an AdwActionRow named "{folder}|{id}"; the list model's items
    // are GtkStringObjects holding the same names.
    view::Ref<GtkListView> message_list;
    view::Ref<AdwStatusPage> status_page;
    view::Ref<GtkButton> status_fetch_button;
    view::Ref<GtkStack> content_stack;
    view::Ref<GtkLabel> detail_title;
    view::Ref<GtkLabel> detail_meta;
    // The header lines: a read-only text view, one field a line.
    view::Ref<GtkTextView> detail_headers;
    // The header lines' group: their caption and the framed lines.
    view::Ref<GtkWidget> detail_fields;
    view::Ref<GtkTextView> body_view;
    view::Ref<GtkTextBuffer> body_buffer;
    view::Ref<GtkBox> action_box;
    view::Ref<AdwEntryRow> compose_to;
    view::Ref<GtkListBox> header_list;
    view::Ref<AdwEntryRow> compose_subject;
    view::Ref<GtkTextBuffer> compose_body;
    view::Ref<AdwButtonContent> send_content;
    view::Ref<GtkLabel> own_address;
    view::Ref<GtkListBox> contacts_list;
    view::Ref<GtkMenuButton> qr_button;
    view::Ref<GtkButton> copy_button;
    view::Ref<GtkImage> qr_image;
    view::Ref<AdwPreferencesGroup> offer_group;
    view::Ref<AdwActionRow> offer_row;
    view::Ref<AdwPreferencesGroup> pins_group;
    // The settings page's groups that say no identity is held, or no
    // address is bound to it, with the way back; hidden otherwise.
    view::Ref<AdwPreferencesGroup> no_identity_group;
    view::Ref<AdwPreferencesGroup> unbound_group;
    view::Ref<GtkWidget> timeout_row;  // a spin row (compat.h)
    view::Ref<GtkLabel> backup_label;
    view::Ref<GtkLabel> seed_label;
    view::Ref<GtkButton> signup_back;
    view::Ref<GtkListBox> signup_offer_list;
    view::Ref<AdwActionRow> signup_offer_row;
    view::Ref<GtkSpinner> spinner;
    view::Ref<GtkLabel> note_label;
    view::Ref<GtkButton> cancel_button;
    std::optional<PresentedDialog> presented_dialog;

    // What render keeps to leave unchanged lists alone: the message rows
    // (the list model under message_list) and the contacts last listed.
    view::Ref<GObject> message_rows;
    std::optional<std::vector<Contact>> shown_contacts;

    // Builds the whole tree into the window (made by view::new_window) and
    // wires every control to post through the sender. Reads no model.
    static LumetraWidgets new_(GtkWindow* window, const runtime::Sender& sender);
};

namespace view {

// The main window: a plain GtkWindow titled "lumetra", 1080 by 640.
GtkWindow* new_window();

// Brings the whole widget tree in line with the model. Writes the model's
// compose_fresh flag alone (it reads and lowers it).
void render(Lumetra& model, LumetraWidgets& widgets, const runtime::Sender& sender);

// Runs the toolkit application on the configuration directory; the process
// arguments go to the toolkit unchanged. Returns when the window has been
// closed and the component has shut down: 0, or 1 when another process
// owns the directory (or it could not be locked) and nothing was opened.
int run(const std::filesystem::path& dir, int argc, char** argv);

// Called by run before the start registers on the session bus; none in the
// program. Tests set it once, before run, to hold a start at that moment.
inline std::function<void()> before_register;

}  // namespace view
