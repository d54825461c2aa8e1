// Turning toolkit signals into Messages: every control posts exactly one
// Message through a handler that holds its own sender clone, released with
// the widget. A post after the component has shut down (the window being
// torn down) is refused by the sender and dropped here.
#pragma once

#include <adwaita.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model.h"
#include "runtime.h"

namespace view {

using TextMessage = std::function<Message(std::string text)>;

// On every click, posts a copy of the message.
void on_click(GtkWidget* button, const runtime::Sender& sender, Message message);
// On every change of an editable (GtkEntry, AdwEntryRow), posts the message
// made from its whole text.
void on_text_changed(GtkWidget* editable, const runtime::Sender& sender, TextMessage make);
// On every change of a text buffer, the same with its whole text.
void on_buffer_changed(GtkTextBuffer* buffer, const runtime::Sender& sender, TextMessage make);
// Enter in an entry row.
void on_entry_activated(GtkWidget* entry_row, const runtime::Sender& sender, Message message);

// The message a message-list row name stands for: "{digit}|{id}" with the
// digit 0 to 3 naming the folder; none for any other name.
std::optional<Message> message_row_selected(std::string_view name);
// GotoMail for a folder-list row index 0 to 3; none otherwise.
std::optional<Message> folder_row_activated(int index);
// The answer a confirmation dialog's response stands for; the rotate flag
// is tested first, then the reply flag, else it is the delete dialog.
Message dialog_answer(bool rotate, bool reply, std::string_view response);

// A compose header entry's error state: the class "error" and the failure
// text as tooltip for a line that breaks a header rule, neither otherwise.
void check_header_entry(GtkWidget* entry);

}  // namespace view
