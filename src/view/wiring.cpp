/*
 * Turns toolkit signals into Messages posted through a sender, and maps row names, folder indexes
 * and dialog responses to the Messages they stand for. Each connect handler holds its own sender
 * and message or maker, so the widget's signal alone keeps them alive.
 */
#include "wiring.h"

#include "compose_headers.h"
#include "gobj.h"
#include "helpers.h"

namespace view {

void on_click(GtkWidget* button, const runtime::Sender& sender, Message message) {
    connect<void(GtkButton*)>(button, "clicked",
                              [sender, message = std::move(message)](GtkButton*) { sender.post(message); });
}

void on_text_changed(GtkWidget* editable, const runtime::Sender& sender, TextMessage make) {
    // The whole current text is read at each change, so every posted message carries the full
    // text, never just the edit.
    connect<void(GtkEditable*)>(editable, "changed", [sender, make = std::move(make)](GtkEditable* e) {
        sender.post(make(gtk_editable_get_text(e)));
    });
}

void on_buffer_changed(GtkTextBuffer* buffer, const runtime::Sender& sender, TextMessage make) {
    connect<void(GtkTextBuffer*)>(buffer, "changed", [sender, make = std::move(make)](GtkTextBuffer* b) {
        sender.post(make(buffer_text(b)));
    });
}

void on_entry_activated(GtkWidget* entry_row, const runtime::Sender& sender, Message message) {
    connect<void(AdwEntryRow*)>(entry_row, "entry-activated",
                                [sender, message = std::move(message)](AdwEntryRow*) { sender.post(message); });
}

namespace {
// The order is the digit of a row name and the folder-list index: 0 Inbox, 1 Requests, 2 Sent, 3
// Drafts.
constexpr Folder FOLDERS[] = {Folder::Inbox, Folder::Requests, Folder::Sent, Folder::Drafts};
}

std::optional<Message> message_row_selected(std::string_view name) {
    const auto bar = name.find('|');
    // The bar must sit at byte 1, so exactly one digit precedes it: "2|abc" gives Sent with id
    // "abc", while "12|x", "4|x" or "|x" give none. Only the first bar is sought, so an id may
    // hold further bars.
    if (bar != 1 || name[0] < '0' || name[0] > '3') return std::nullopt;
    return Message::MessageSelected{FOLDERS[name[0] - '0'], std::string(name.substr(bar + 1))};
}

std::optional<Message> folder_row_activated(int index) {
    if (index < 0 || index > 3) return std::nullopt;
    return Message::GotoMail{FOLDERS[index]};
}

Message dialog_answer(bool rotate, bool reply, std::string_view response) {
    if (rotate) {
        if (response == "rotate") return Message::RotateConfirmed{};
        // Any response other than the confirming ones, an empty one included, cancels.
        return Message::RotateCancelled{};
    }
    if (reply) {
        if (response == "copy") return Message::ReplyConfirmed{true};
        if (response == "without") return Message::ReplyConfirmed{false};
        return Message::ReplyCancelled{};
    }
    if (response == "here") return Message::DeleteConfirmed{false};
    if (response == "everywhere") return Message::DeleteConfirmed{true};
    return Message::DeleteCancelled{};
}

void check_header_entry(GtkWidget* entry) {
    auto checked = ops::header_row(gtk_editable_get_text(GTK_EDITABLE(entry)));
    if (!checked) {
        gtk_widget_add_css_class(entry, "error");
        // The header rule's failure text becomes the tooltip; clearing it with nullptr removes the
        // tooltip once the line passes.
        gtk_widget_set_tooltip_text(entry, checked.error().c_str());
    } else {
        gtk_widget_remove_css_class(entry, "error");
        gtk_widget_set_tooltip_text(entry, nullptr);
    }
}

}  // namespace view
