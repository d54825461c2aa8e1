// view::render: brings the widget tree in line with the model, in 21 steps.
// Lists whose rows did not change are left alone, so that a render costs
// little while a fetch ticks and never moves scroll position, selection or
// focus under the user.
#include <fmt/format.h>

#include <algorithm>

#include "compat.h"
#include "compose_headers.h"
#include "crypto.h"
#include "helpers.h"
#include "text.h"
#include "message_rows.h"
#include "pages.h"
#include "texts.h"
#include "widgets.h"
#include "wiring.h"

namespace view {

namespace {

using runtime::Sender;

// Setters that leave a widget alone when it already shows the value: a
// rewrite would drop a selection in the text or relayout for nothing.
// What reaches a label is valid UTF-8 without NUL (see view::shown).
// set_text gives whether it wrote.
bool set_text(GtkLabel* label, const std::string& raw) {
    const std::string text = shown(raw);
    if (!gtk_label_get_use_markup(label) && text == gtk_label_get_label(label)) return false;
    gtk_label_set_text(label, text.c_str());
    return true;
}
void set_markup(GtkLabel* label, const std::string& raw) {
    const std::string markup = shown(raw);
    if (!gtk_label_get_use_markup(label) || markup != gtk_label_get_label(label))
        gtk_label_set_markup(label, markup.c_str());
}
void set_visible(GtkWidget* widget, bool visible) {
    if (bool(gtk_widget_get_visible(widget)) != visible) gtk_widget_set_visible(widget, visible);
}
void set_class(GtkWidget* widget, const char* cls, bool on) {
    if (on) gtk_widget_add_css_class(widget, cls);
    else gtk_widget_remove_css_class(widget, cls);
}
// Writes the body view's buffer when the text differs from what it shows
// (kept beside the buffer: reading a megabyte back costs more than
// comparing). Long lines get the view's own breaks, hidden from copies, and
// what is not shown (a body past the limit, a crafted pile of marks) a mark
// in italics (view::body_display).
void set_body(GtkTextBuffer* buffer, const std::string& text) {
    auto* shown_text = static_cast<std::string*>(g_object_get_data(G_OBJECT(buffer), "lumetra-body"));
    if (shown_text && *shown_text == text) return;
    const BodyDisplay display = body_display(text);
    gtk_text_buffer_set_text(buffer, display.text.c_str(), int(display.text.size()));
    GtkTextTagTable* tags = gtk_text_buffer_get_tag_table(buffer);
    GtkTextIter at, end;
    gtk_text_buffer_get_bounds(buffer, &at, &end);
    gtk_text_buffer_apply_tag(buffer, gtk_text_tag_table_lookup(tags, pages::BODY_TEXT_TAG), &at, &end);
    GtkTextTag* hidden = gtk_text_tag_table_lookup(tags, pages::BODY_BREAK_TAG);
    std::size_t offset = 0;
    for (std::size_t next : display.breaks) {
        gtk_text_iter_forward_chars(&at, int(next - offset));
        offset = next;
        GtkTextIter after = at;
        gtk_text_iter_forward_char(&after);
        gtk_text_buffer_apply_tag(buffer, hidden, &at, &after);
    }
    GtkTextTag* mark_tag = gtk_text_tag_table_lookup(tags, pages::BODY_CUT_TAG);
    for (const BodyDisplay::Mark& mark : display.marks) {
        GtkTextIter from, to;
        gtk_text_buffer_get_iter_at_offset(buffer, &from, int(mark.offset));
        gtk_text_buffer_get_iter_at_offset(buffer, &to, int(mark.offset + mark.length));
        gtk_text_buffer_apply_tag(buffer, mark_tag, &from, &to);
    }
    g_object_set_data_full(G_OBJECT(buffer), "lumetra-body", new std::string(text),
                           [](gpointer p) { delete static_cast<std::string*>(p); });
}
void set_stack(GtkStack* stack, const char* child) {
    const char* shown = gtk_stack_get_visible_child_name(stack);
    if (!shown || std::string_view(shown) != child) gtk_stack_set_visible_child_name(stack, child);
}
void select_row(GtkListBox* list, GtkListBoxRow* row) {
    if (gtk_list_box_get_selected_row(list) == row) return;
    if (row) gtk_list_box_select_row(list, row);
    else gtk_list_box_unselect_all(list);
}
void set_editable_text(GtkWidget* editable, const std::string& text) {
    gtk_editable_set_text(GTK_EDITABLE(editable), shown(text).c_str());
}

std::size_t row_count(GtkListBox* list) {
    std::size_t n = 0;
    while (gtk_list_box_get_row_at_index(list, int(n))) ++n;
    return n;
}

void clear_box(GtkBox* box) {
    while (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(box))) gtk_box_remove(box, child);
}

std::string status_word(const Contact& contact) {
    if (contact.accepted) return *contact.accepted ? "accepted" : "blocked";
    return contact.verified ? "verified" : "trust on first use";
}

std::string key_text(const std::string& address, const std::string& key, const std::string& fingerprint) {
    return fmt::format("key           {}\nfingerprint   {}\npliv://{}/{}", key, fingerprint, address, key);
}

// 1 and 2: the compose form.
void compose_form(LumetraWidgets& w, const Lumetra& model, const Sender& sender, bool fresh) {
    if (fresh && model.compose) {
        set_editable_text(w.compose_to.widget(), model.compose->to);
        set_editable_text(w.compose_subject.widget(), model.compose->subject);
        const std::string body = shown(model.compose->body);
        gtk_text_buffer_set_text(w.compose_body, body.c_str(), int(body.size()));
    }
    const std::size_t n = model.compose ? model.compose->headers.size() : 0;
    const std::size_t c = row_count(w.header_list);
    if (!fresh && c == n) return;
    compat::list_box_remove_all(w.header_list);
    GtkWidget* last_entry = nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        GtkWidget* entry = gtk_entry_new();
        gtk_widget_set_hexpand(entry, TRUE);
        gtk_entry_set_placeholder_text(GTK_ENTRY(entry), "Key: value");
        gtk_accessible_update_property(GTK_ACCESSIBLE(entry), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                       fmt::format("Header {}", i + 1).c_str(), -1);
        // The text goes in before the handler, so building posts nothing.
        set_editable_text(entry, model.compose->headers[i]);
        check_header_entry(entry);
        tooltip_as_written(entry);  // a failure text quotes the line
        connect<void(GtkEditable*)>(entry, "changed", [sender, i](GtkEditable* e) {
            check_header_entry(GTK_WIDGET(e));
            sender.post(Message::ComposeHeaderChanged{i, gtk_editable_get_text(e)});
        });
        GtkWidget* remove = pages::icon_button("user-trash-symbolic", "Remove this header");
        gtk_widget_set_valign(remove, GTK_ALIGN_CENTER);
        on_click(remove, sender, Message::ComposeHeaderRemoved{i});
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        gtk_widget_set_margin_top(box, 6);
        gtk_widget_set_margin_bottom(box, 6);
        gtk_widget_set_margin_start(box, 12);
        gtk_widget_set_margin_end(box, 6);
        gtk_box_append(GTK_BOX(box), entry);
        gtk_box_append(GTK_BOX(box), remove);
        GtkWidget* row = gtk_list_box_row_new();
        gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), box);
        gtk_list_box_append(w.header_list, row);
        last_entry = entry;
    }
    if (n > c && last_entry) gtk_widget_grab_focus(last_entry);
}

// 5: the sidebar counters.
void counters(LumetraWidgets& w, const Lumetra& model) {
    auto unread = [](const std::vector<Row>& rows) {
        return std::size_t(std::count_if(rows.begin(), rows.end(), [](const Row& r) { return r.unread; }));
    };
    const std::size_t counts[] = {unread(model.lists[0]), unread(model.lists[1]), 0, model.drafts_listed()};
    for (std::size_t i = 0; i < 4; ++i) {
        set_text(w.count_labels[i], std::to_string(counts[i]));
        set_visible(w.count_labels[i].widget(), counts[i] != 0);
    }
}

// 6: which sidebar row is selected.
void sidebar_selection(LumetraWidgets& w, const Lumetra& model) {
    GtkListBoxRow* folder_row = nullptr;
    GtkListBoxRow* settings_row = nullptr;
    if (model.page == Page::Settings) settings_row = gtk_list_box_get_row_at_index(w.settings_list, 0);
    else if (model.page == Page::Mail) folder_row = gtk_list_box_get_row_at_index(w.folder_list, int(model.folder));
    select_row(w.folder_list, folder_row);
    select_row(w.settings_list, settings_row);
}

const char* stack_page(const Lumetra& model) {
    if (model.compose) return "compose";
    switch (model.page) {
        case Page::Onboard:
            switch (model.onboard.stage) {
                case OnboardStage::Start: return "onboard";
                case OnboardStage::Created: return "onboard-created";
                case OnboardStage::Restore: return "onboard-restore";
            }
            return "onboard";
        case Page::Signup: return "signup";
        case Page::Mail: return "mail";
        case Page::Settings: return "settings";
    }
    return "mail";
}

// 9: the message list and its empty state.
void message_list(LumetraWidgets& w, const Lumetra& model) {
    struct Empty {
        const char *icon, *title, *description;
    };
    static constexpr Empty EMPTY[] = {
        {"mail-read-symbolic", "Inbox is empty", "Fetch to check the mailbox."},
        {"contact-new-symbolic", "No requests", "Mail from senders you have not accepted yet arrives here."},
        {"mail-send-symbolic", "Nothing sent yet", "Messages you send keep a sealed copy here."},
        {"document-edit-symbolic", "No drafts", "A compose closed from the sidebar is kept here."},
    };
    const Empty& empty = EMPTY[int(model.folder) & 3];
    if (g_strcmp0(adw_status_page_get_title(w.status_page), empty.title) != 0) {
        adw_status_page_set_icon_name(w.status_page, empty.icon);
        adw_status_page_set_title(w.status_page, empty.title);
        adw_status_page_set_description(w.status_page, empty.description);
    }
    set_visible(w.status_fetch_button.widget(), model.folder == Folder::Inbox);

    GListModel* rows = G_LIST_MODEL(w.message_rows.get());
    // The rows of a stored folder are its list; only the drafts are made up
    // on each call. Comparing in place spares a copy of thousands of rows.
    std::vector<Row> drafts;
    if (model.folder == Folder::Drafts) drafts = model.rows();
    const std::vector<Row>& current = model.folder == Folder::Drafts ? drafts : model.lists[std::size_t(model.folder)];
    const bool any = !current.empty();
    GtkWidget* scroller = gtk_widget_get_ancestor(w.message_list.widget(), GTK_TYPE_SCROLLED_WINDOW);
    GtkAdjustment* scroll = scroller ? gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller)) : nullptr;
    const bool at_top = !scroll || gtk_adjustment_get_value(scroll) <= 0;
    const bool other_folder = message_rows_folder(rows) != model.folder;
    // Another folder opens at its top, and a list read from its top stays
    // there, so new mail shows as it arrives; otherwise the list keeps the
    // rows the user is looking at in place.
    if (message_rows_set(rows, model.folder, current) && any && (other_folder || at_top))
        gtk_widget_activate_action(w.message_list.widget(), "list.scroll-to-item", "u", 0u);
    set_stack(w.list_stack, any ? "list" : "empty");
    std::optional<guint> selected;
    if (model.opened && model.opened->first == model.folder) selected = message_rows_find(rows, model.opened->second.id);
    message_list_select(w.message_list, selected);
}

// Fills the action box only when what it would hold changed, so a focused
// button keeps the focus across renders.
template <class Fill>
void actions(LumetraWidgets& w, std::string key, Fill fill) {
    auto* shown = static_cast<std::string*>(g_object_get_data(G_OBJECT(w.action_box.get()), "lumetra-key"));
    if (shown && *shown == key) return;
    clear_box(w.action_box);
    fill();
    g_object_set_data_full(G_OBJECT(w.action_box.get()), "lumetra-key", new std::string(std::move(key)),
                           [](gpointer p) { delete static_cast<std::string*>(p); });
}

void append_action(LumetraWidgets& w, const Sender& sender, const char* icon, const char* text, const char* style,
                   Message message) {
    GtkWidget* button = icon_label_button(icon, text, style);
    on_click(button, sender, std::move(message));
    gtk_box_append(w.action_box, button);
}

void append_spacer(LumetraWidgets& w) {
    GtkWidget* spacer = gtk_label_new("");
    gtk_widget_set_hexpand(spacer, TRUE);
    gtk_box_append(w.action_box, spacer);
}

void show_qr(LumetraWidgets& w, const std::string& text) {
    auto* shown = static_cast<std::string*>(g_object_get_data(G_OBJECT(w.qr_image.get()), "lumetra-qr"));
    if (shown && *shown == text) return;
    set_qr(w.qr_image, text);
    g_object_set_data_full(G_OBJECT(w.qr_image.get()), "lumetra-qr", new std::string(text),
                           [](gpointer p) { delete static_cast<std::string*>(p); });
}

// Writes the header lines when they differ from what the view shows (kept
// beside its buffer, as for the body); gives whether it wrote. The tag over
// the whole text hangs every line a field wraps onto under its name.
bool set_field_lines(GtkTextView* view, const std::string& raw) {
    pages::hang_field_lines(view);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
    GtkTextTag* tag = gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), pages::FIELD_LINES_TAG);
    const std::string text = shown(raw);
    auto* shown_text = static_cast<std::string*>(g_object_get_data(G_OBJECT(buffer), "lumetra-lines"));
    if (shown_text && *shown_text == text) return false;
    gtk_text_buffer_set_text(buffer, text.c_str(), int(text.size()));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gtk_text_buffer_apply_tag(buffer, tag, &start, &end);
    g_object_set_data_full(G_OBJECT(buffer), "lumetra-lines", new std::string(text),
                           [](gpointer p) { delete static_cast<std::string*>(p); });
    return true;
}

// Another message, contact or identity in the pane opens at its top: the
// head scrolls (a short window, large text) and would otherwise keep the
// last one's place, a line of its fields first. The same one drawn again
// stays where the user left it.
void head_opens_at_top(LumetraWidgets& w, std::string shown_key) {
    GtkWidget* scroller = gtk_widget_get_ancestor(w.detail_title.widget(), GTK_TYPE_SCROLLED_WINDOW);
    if (!scroller) return;
    auto* shown_before = static_cast<std::string*>(g_object_get_data(G_OBJECT(scroller), "lumetra-shown"));
    if (shown_before && *shown_before == shown_key) return;
    gtk_adjustment_set_value(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller)), 0);
    g_object_set_data_full(G_OBJECT(scroller), "lumetra-shown", new std::string(std::move(shown_key)),
                           [](gpointer p) { delete static_cast<std::string*>(p); });
}

// Shows or hides the header lines together with their scroller and group.
void show_header_lines(LumetraWidgets& w, bool visible) {
    set_visible(w.detail_headers.widget(), visible);
    set_visible(w.detail_fields.widget(), visible);
    if (GtkWidget* scroller = gtk_widget_get_ancestor(w.detail_headers.widget(), GTK_TYPE_SCROLLED_WINDOW))
        set_visible(scroller, visible);
}

// A stranger's text is laid out in time that grows with the square of its
// longest unbroken stretch, and the detail pane lays out its labels several
// times. So the labels get no more than they can show: the title a little
// more than its lines hold, the meta line this much of the counterpart (the
// date and the id after it stay in view), each header line this much of its
// value.
constexpr std::size_t TITLE_MAX = 400;
constexpr std::size_t COUNTERPART_MAX = 120;
constexpr std::size_t HEADER_VALUE_MAX = 300;

// The title as free_text_line() or address_line() made it: shortened and on
// one line (as in the header lines, a line break is a mark: with the label's
// bound on lines, no subject pushes the body and the actions out of the
// window). The copy button copies the whole text as written.
void set_title(LumetraWidgets& w, const std::string& title, std::string_view whole) {
    set_text(w.detail_title, title);
    g_object_set_data_full(G_OBJECT(w.detail_title.get()), pages::TITLE_TEXT_KEY, g_strdup(shown(whole).c_str()), g_free);
}

// 10: the detail pane.
void detail_pane(LumetraWidgets& w, const Lumetra& model, const Sender& sender) {
    const Contact* contact = nullptr;
    if (model.snapshot && model.selected_contact)
        for (const Contact& c : model.snapshot->contacts)
            if (c.address == *model.selected_contact) {
                contact = &c;
                break;
            }

    // Without an identity or its bound address there is no own identity to
    // show: the pane says which is missing where the user asked for it, and
    // wherever it would be empty.
    const pages::MissingTexts* missing = pages::missing_texts(model.missing());
    if (model.own_selected && model.snapshot && !missing) {
        const Who& who = model.snapshot->who;
        const std::optional<std::string> own = model.own_address();  // bound, as nothing is missing
        set_stack(w.content_stack, "detail");
        gtk_widget_add_css_class(w.body_view.widget(), "monospace");
        set_title(w, address_line(*own, TITLE_MAX), *own);
        head_opens_at_top(w, "own");
        set_text(w.detail_meta, fmt::format("you · rotation {}", who.rotations));
        show_header_lines(w, false);  // they belong to a message
        set_body(w.body_buffer, key_text(*own, who.key, who.fingerprint));
        show_qr(w, fmt::format("pliv://{}/{}", *own, who.key));
        set_visible(w.qr_button.widget(), true);
        set_visible(w.copy_button.widget(), true);
        actions(w, "own", [] {});
    } else if (contact) {
        set_stack(w.content_stack, "detail");
        gtk_widget_add_css_class(w.body_view.widget(), "monospace");
        set_title(w, address_line(contact->address, TITLE_MAX), contact->address);
        head_opens_at_top(w, "contact\n" + contact->address);
        set_text(w.detail_meta, status_word(*contact));
        show_header_lines(w, false);  // they belong to a message
        set_body(w.body_buffer, key_text(contact->address, contact->key, contact->fingerprint));
        show_qr(w, fmt::format("pliv://{}/{}", contact->address, contact->key));
        set_visible(w.qr_button.widget(), true);
        set_visible(w.copy_button.widget(), true);
        const std::string state = contact->accepted ? (*contact->accepted ? "accepted" : "blocked") : "none";
        actions(w, fmt::format("contact\n{}\n{}\n{}", contact->address, contact->key, state), [&] {
            append_action(w, sender, "mail-message-new-symbolic", "Write", "", Message::ContactWrite{contact->address});
            append_spacer(w);
            if (!contact->accepted)
                append_action(w, sender, "object-select-symbolic", "Accept", "accent",
                              Message::ContactAccept{contact->address, contact->key});
            else if (*contact->accepted)
                append_action(w, sender, "action-unavailable-symbolic", "Block", "danger",
                              Message::ContactBlock{contact->address});
            else
                append_action(w, sender, "object-select-symbolic", "Unblock", "accent",
                              Message::ContactUnblock{contact->address});
        });
    } else if (model.opened && !(model.own_selected && missing)) {
        const auto& [folder, msg] = *model.opened;
        set_stack(w.content_stack, "detail");
        set_visible(w.qr_button.widget(), false);
        set_visible(w.copy_button.widget(), false);
        gtk_widget_remove_css_class(w.body_view.widget(), "monospace");
        const std::string_view subject = msg.subject.empty() ? "(no subject)" : std::string_view(msg.subject);
        set_title(w, free_text_line(subject, TITLE_MAX), subject);
        head_opens_at_top(w, fmt::format("message\n{}\n{}", int(folder), msg.id));

        // The counterpart is isolated, so that its direction cannot reorder
        // the date and the id after it; a link still targets the whole address.
        const char* word = folder == Folder::Sent ? "to" : "from";
        const std::string who = escape(text::isolated(address_line(msg.counterpart, COUNTERPART_MAX)));
        bool known = false;
        if (model.snapshot)
            for (const Contact& c : model.snapshot->contacts) known = known || c.address == msg.counterpart;
        std::string meta = known ? fmt::format("{} <a href='{}'>{}</a>", word, escape(msg.counterpart), who)
                                 : fmt::format("{} {}", word, who);
        const std::optional<std::string> sealed = sealed_minute(msg.at);
        meta += sealed ? escape(fmt::format(" · {} UTC", *sealed)) : fmt::format(" · {}", UNKNOWN_DATE);
        meta += fmt::format(" · id {}…", escape(first_chars(msg.id, 8)));
        if (msg.kept) meta += " · a server copy still exists";
        set_markup(w.detail_meta, meta);

        std::string lines;
        for (const auto& [name, value] : msg.headers) {
            if (!lines.empty()) lines += '\n';
            lines += field_line(name, value, HEADER_VALUE_MAX);
        }
        // Other lines (another message's) open at their top, under their
        // caption; the same lines drawn again stay where the user left them.
        if (set_field_lines(w.detail_headers, lines))
            if (GtkWidget* scroller = gtk_widget_get_ancestor(w.detail_headers.widget(), GTK_TYPE_SCROLLED_WINDOW))
                gtk_adjustment_set_value(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller)), 0);
        show_header_lines(w, !msg.headers.empty());
        set_body(w.body_buffer, msg.body);

        const bool requests = folder == Folder::Requests;
        const bool can_answer = msg.reply_to.has_value();
        actions(w, fmt::format("message\n{}\n{}", requests, can_answer), [&] {
            append_action(w, sender, "mail-reply-sender-symbolic", "Reply", "", Message::ReplyPressed{});
            if (requests) {
                if (can_answer) {
                    append_action(w, sender, "object-select-symbolic", "Accept", "accent", Message::AcceptPressed{});
                    append_action(w, sender, "action-unavailable-symbolic", "Block", "danger", Message::BlockPressed{});
                } else {
                    gtk_box_append(w.action_box, label("no reply address: cannot accept or block", "caption"));
                }
            }
            append_spacer(w);
            append_action(w, sender, "user-trash-symbolic", "Delete", "danger", Message::DeletePressed{});
        });
    } else {
        set_stack(w.content_stack, missing ? missing->child : "empty");
        set_visible(w.qr_button.widget(), false);
        set_visible(w.copy_button.widget(), false);
        actions(w, "", [] {});
    }
}

bool same_contacts(const std::optional<std::vector<Contact>>& a, const std::optional<std::vector<Contact>>& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
}

GtkListBoxRow* contact_row(GtkListBox* list, std::string_view name) {
    for (int i = 0;; ++i) {
        GtkListBoxRow* row = gtk_list_box_get_row_at_index(list, i);
        if (!row || name == gtk_widget_get_name(GTK_WIDGET(row))) return row;
    }
}

// 12: the contacts list, rebuilt only when the contacts changed; a rebuild
// keeps the scroll position and the focused row.
void contacts(LumetraWidgets& w, const Lumetra& model) {
    std::optional<std::vector<Contact>> wanted;
    if (model.snapshot) wanted = model.snapshot->contacts;
    if (!same_contacts(wanted, w.shown_contacts)) {
        GtkListBox* list = w.contacts_list;
        GtkWidget* scroller = gtk_widget_get_ancestor(GTK_WIDGET(list), GTK_TYPE_SCROLLED_WINDOW);
        GtkAdjustment* adjustment =
            scroller ? gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller)) : nullptr;
        const double scrolled = adjustment ? gtk_adjustment_get_value(adjustment) : 0;
        GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(w.window.get()));
        std::optional<std::string> focused;
        if (focus && gtk_widget_is_ancestor(focus, GTK_WIDGET(list)))
            if (GtkWidget* row = gtk_widget_get_ancestor(focus, GTK_TYPE_LIST_BOX_ROW))
                focused = gtk_widget_get_name(row);
        if (focus == GTK_WIDGET(list)) focused = "";

        compat::list_box_remove_all(list);
        if (wanted && wanted->empty()) {
            GtkWidget* none = label("no contacts", "caption");
            gtk_widget_set_margin_top(none, 6);
            gtk_widget_set_margin_bottom(none, 6);
            gtk_widget_set_margin_start(none, 12);
            GtkWidget* row = gtk_list_box_row_new();
            gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), none);
            gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), FALSE);
            gtk_list_box_append(list, row);
        } else if (wanted) {
            for (const Contact& contact : *wanted) {
                GtkWidget* row = adw_action_row_new();
                const std::string title = escape(text::isolated(address_line(contact.address, COUNTERPART_MAX)));
                adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title.c_str());
                no_inserted_hyphens_within(row);
                adw_action_row_set_subtitle(ADW_ACTION_ROW(row), status_word(contact).c_str());
                gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), TRUE);
                adw_action_row_set_title_lines(ADW_ACTION_ROW(row), 1);
                adw_action_row_set_subtitle_lines(ADW_ACTION_ROW(row), 1);
                gtk_widget_set_name(row, contact.address.c_str());
                gtk_widget_set_overflow(row, GTK_OVERFLOW_HIDDEN);
                gtk_list_box_append(list, GTK_WIDGET(row));
            }
        }
        w.shown_contacts = std::move(wanted);
        if (focused) {
            // The new rows have no allocation yet: a viewport that scrolls to
            // the focus would take the row for one at the top. The focus goes
            // back without scrolling; the position is restored below.
            GtkWidget* viewport = gtk_widget_get_parent(GTK_WIDGET(list));
            const bool scrolls_to_focus =
                GTK_IS_VIEWPORT(viewport) && gtk_viewport_get_scroll_to_focus(GTK_VIEWPORT(viewport));
            if (scrolls_to_focus) gtk_viewport_set_scroll_to_focus(GTK_VIEWPORT(viewport), FALSE);
            GtkListBoxRow* row = focused->empty() ? nullptr : contact_row(list, *focused);
            gtk_widget_grab_focus(row ? GTK_WIDGET(row) : GTK_WIDGET(list));
            if (scrolls_to_focus) gtk_viewport_set_scroll_to_focus(GTK_VIEWPORT(viewport), TRUE);
        }
        if (adjustment) gtk_adjustment_set_value(adjustment, scrolled);
    }
    GtkListBoxRow* selected = model.selected_contact ? contact_row(w.contacts_list, *model.selected_contact) : nullptr;
    select_row(w.contacts_list, selected);
}

bool same_pins(const std::vector<Pin>& a, const std::vector<Pin>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const Pin& x, const Pin& y) { return x.server == y.server && x.key == y.key; });
}

// 16: the pinned server rows, replaced when the pins changed.
void pinned_servers(LumetraWidgets& w, const Lumetra& model, const Sender& sender) {
    auto* shown = static_cast<std::optional<std::vector<Pin>>*>(g_object_get_data(G_OBJECT(w.pins_group.get()), "lumetra-pins"));
    std::optional<std::vector<Pin>> wanted;
    if (model.snapshot) wanted = model.snapshot->pins;
    const bool rendered_before = shown != nullptr;
    if (rendered_before && shown->has_value() == wanted.has_value() && (!wanted || same_pins(**shown, *wanted))) return;

    for (const Ref<GtkWidget>& row : w.pin_rows) adw_preferences_group_remove(w.pins_group, row.widget());
    w.pin_rows.clear();
    if (wanted && wanted->empty()) {
        GtkWidget* row = adw_action_row_new();
        adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), "No server keys pinned");
        w.pin_rows.emplace_back(row);
        adw_preferences_group_add(w.pins_group, row);
    } else if (wanted) {
        for (const Pin& pin : *wanted) {
            GtkWidget* row = adw_action_row_new();
            adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), escape(pin.server).c_str());
            adw_action_row_set_subtitle(ADW_ACTION_ROW(row), escape(crypto::b32(pin.key)).c_str());
            adw_action_row_set_subtitle_lines(ADW_ACTION_ROW(row), 1);
            GtkWidget* remove = pages::icon_button("user-trash-symbolic", "Unpin this server key");
            gtk_widget_add_css_class(remove, "destructive-action");
            gtk_widget_set_valign(remove, GTK_ALIGN_CENTER);
            on_click(remove, sender, Message::UnpinPressed{pin.server});
            adw_action_row_add_suffix(ADW_ACTION_ROW(row), remove);
            w.pin_rows.emplace_back(row);
            adw_preferences_group_add(w.pins_group, row);
        }
    }
    g_object_set_data_full(G_OBJECT(w.pins_group.get()), "lumetra-pins", new std::optional<std::vector<Pin>>(std::move(wanted)),
                           [](gpointer p) { delete static_cast<std::optional<std::vector<Pin>>*>(p); });
}

// The reply dialog lists the fields of a stranger's message, at most this
// many lines of at most this many characters, so that it fits the window.
constexpr std::size_t REPLY_FIELDS_SHOWN = 8;
constexpr std::size_t REPLY_FIELD_CHARS = 80;

// The field lines "name: value" as the reply dialog shows them: as the
// header lines show them (field_line), long values shortened, and past the
// limit a count of the rest (the compose form gets them all).
std::string reply_field_lines(const std::vector<std::string>& fields) {
    const std::size_t listed =
        fields.size() > REPLY_FIELDS_SHOWN ? REPLY_FIELDS_SHOWN - 1 : fields.size();
    std::string lines;
    for (std::size_t i = 0; i < listed; ++i) {
        const std::string_view line = fields[i];
        const std::size_t colon = line.find(':');
        if (!lines.empty()) lines += '\n';
        if (colon == std::string_view::npos) {
            lines += isolated_at_line_end(free_text_line(line, REPLY_FIELD_CHARS));
            continue;
        }
        std::string_view value = line.substr(colon + 1);
        if (value.starts_with(' ')) value.remove_prefix(1);
        lines += field_line(line.substr(0, colon), value, REPLY_FIELD_CHARS);
    }
    if (listed < fields.size()) lines += fmt::format("\n… and {} more", fields.size() - listed);
    return shown(lines);
}

// The reply dialog's fields, under its body, as the detail pane shows them:
// left-aligned on a card, a value that wraps indented under its field. They
// scroll past this height, so that the dialog with its responses keeps
// within the window.
constexpr int REPLY_FIELDS_MAX_HEIGHT = 160;

// The fields, then the sentence that asks, centred as the body is.
GtkWidget* reply_fields(const std::vector<std::string>& fields) {
    GtkTextView* lines = pages::field_lines_view();
    set_field_lines(lines, reply_field_lines(fields));
    // The view's own margins, which scroll with the lines.
    gtk_text_view_set_top_margin(lines, 6);
    gtk_text_view_set_bottom_margin(lines, 6);
    gtk_text_view_set_left_margin(lines, 10);
    gtk_text_view_set_right_margin(lines, 10);
    GtkWidget* card = pages::scrolled_up_to(GTK_WIDGET(lines), REPLY_FIELDS_MAX_HEIGHT);
    gtk_widget_add_css_class(card, "card");
    GtkWidget* ask = gtk_label_new(
        "Reply with copies of these fields, or start with none. The fields stay editable either way.");
    gtk_label_set_wrap(GTK_LABEL(ask), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(ask), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_justify(GTK_LABEL(ask), GTK_JUSTIFY_CENTER);
    gtk_label_set_max_width_chars(GTK_LABEL(ask), 40);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_box_append(GTK_BOX(box), card);
    gtk_box_append(GTK_BOX(box), ask);
    return box;
}

// 20: the confirmation dialog.
void dialog(LumetraWidgets& w, const Lumetra& model, const Sender& sender) {
    if (w.presented_dialog) {
        GtkWidget* shown = w.presented_dialog->dialog.widget();
        // Once the toolkit has closed it on an answer, the model either takes
        // the answer (and drops its dialog) or, busy, drops the answer: then
        // it still wants one, and the dialog is presented anew. A closed
        // dialog that the model has since replaced is not kept either.
        const bool closed = !compat::alert_dialog_is_open(shown);
        const bool wanted_again =
            model.dialog && closed && (model.busy || !(*model.dialog == w.presented_dialog->shown));
        if (model.dialog && !wanted_again) return;
        g_signal_handler_disconnect(shown, w.presented_dialog->response_handler);
        if (compat::alert_dialog_is_open(shown)) compat::alert_dialog_close(shown);
        w.presented_dialog.reset();
    }
    if (!model.dialog) return;

    const bool rotate = std::holds_alternative<Dialog::Rotate>(model.dialog->v);
    const auto* reply = std::get_if<Dialog::Reply>(&model.dialog->v);
    const auto* del = std::get_if<Dialog::Delete>(&model.dialog->v);
    GtkWidget* d = nullptr;
    if (del) {
        d = compat::alert_dialog_new(w.window, "Delete this message?",
                                     del->kept ? "Deleting it here leaves the server's copy in place. Deleting it "
                                                 "everywhere asks the server to drop that copy too."
                                               : "The sealed copy in the local store is removed.");
        compat::alert_dialog_add_response(d, "cancel", "Cancel", ADW_RESPONSE_DEFAULT);
        compat::alert_dialog_add_response(d, "here", "Delete", ADW_RESPONSE_DESTRUCTIVE);
        if (del->kept) compat::alert_dialog_add_response(d, "everywhere", "Delete Everywhere", ADW_RESPONSE_DESTRUCTIVE);
    } else if (rotate) {
        d = compat::alert_dialog_new(w.window, "Rotate the identity?",
                                     "The old key stays derivable from the seed, but the rotation index never moves back.");
        compat::alert_dialog_add_response(d, "cancel", "Cancel", ADW_RESPONSE_DEFAULT);
        compat::alert_dialog_add_response(d, "rotate", "Rotate", ADW_RESPONSE_DESTRUCTIVE);
    } else {
        d = compat::alert_dialog_new(w.window, "Carry the sender's fields into the reply?",
                                     "Fields written by the sender of this message:");
        compat::alert_dialog_set_extra_child(d, reply_fields(reply->headers));
        compat::alert_dialog_add_response(d, "cancel", "Cancel Reply", ADW_RESPONSE_DEFAULT);
        compat::alert_dialog_add_response(d, "without", "Reply Without", ADW_RESPONSE_DEFAULT);
        compat::alert_dialog_add_response(d, "copy", "Copy Fields", ADW_RESPONSE_SUGGESTED);
    }
    no_inserted_hyphens_within(d);  // the reply dialog lists a stranger's fields
    compat::alert_dialog_set_close_response(d, "cancel");
    compat::alert_dialog_set_default_response(d, reply ? "without" : "cancel");
    const bool is_reply = reply != nullptr;
    const gulong handler = connect<void(GtkWidget*, const char*)>(d, "response", [sender, rotate, is_reply](GtkWidget*, const char* response) {
        sender.post(dialog_answer(rotate, is_reply, response ? response : ""));
    });
    w.presented_dialog = PresentedDialog{Ref<GtkWidget>(d), handler, *model.dialog};
    compat::alert_dialog_present(d, w.window);
}

// The most of a note that its tooltip shows; the line itself is ellipsized.
constexpr std::size_t NOTE_TOOLTIP_MAX = 500;

// 21: the busy line.
void busy_line(LumetraWidgets& w, const Lumetra& model) {
    const bool busy = model.busy.has_value();
    const bool fetching = busy && *model.busy == "fetching";
    set_visible(w.spinner.widget(), busy);
    if (bool(gtk_spinner_get_spinning(w.spinner)) != busy) gtk_spinner_set_spinning(w.spinner, busy);
    std::string note;
    if (fetching) note = fmt::format("fetching… {} in inbox", model.lists[0].size());
    else if (busy) note = fmt::format("{}…", *model.busy);
    else if (model.note) note = *model.note;
    set_text(w.note_label, note);
    const std::string tip = shorten(shown(note), NOTE_TOOLTIP_MAX);
    tooltip_as_written(w.note_label.widget());
    const char* shown_tip = gtk_widget_get_tooltip_text(w.note_label.widget());
    if (tip != (shown_tip ? shown_tip : ""))
        gtk_widget_set_tooltip_text(w.note_label.widget(), tip.empty() ? nullptr : tip.c_str());
    set_class(w.note_label.widget(), "error", model.note_is_error && !busy);
    set_visible(w.cancel_button.widget(), fetching);
}

}  // namespace

void render(Lumetra& model, LumetraWidgets& w, const Sender& sender) {
    const bool fresh = std::exchange(model.compose_fresh, false);
    compose_form(w, model, sender, fresh);  // 1, 2

    // 3. Own address; while there is none, or no identity, the card says so.
    const Missing missing = model.missing();
    const pages::MissingTexts* missing_texts = pages::missing_texts(missing);
    const std::string own = missing_texts ? std::string() : *model.own_address();
    const std::string subtitle = shown(own);
    if (g_strcmp0(adw_window_title_get_subtitle(w.window_title), subtitle.c_str()) != 0)
        adw_window_title_set_subtitle(w.window_title, subtitle.c_str());
    const std::string card = missing_texts ? std::string(missing_texts->card) : subtitle;
    set_class(w.own_address.widget(), "dim-label", missing_texts != nullptr);
    if (card != gtk_label_get_label(w.own_address)) {
        set_text(w.own_address, card);
        // The identity button is named by what it shows, the caption and the
        // address, not by its toolkit type.
        if (GtkWidget* identity = gtk_widget_get_ancestor(w.own_address.widget(), GTK_TYPE_BUTTON))
            gtk_accessible_update_property(GTK_ACCESSIBLE(identity), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                           card.empty() ? "you" : fmt::format("you: {}", card).c_str(), -1);
    }

    set_visible(w.drafts_row.widget(), model.drafts_listed() != 0);  // 4
    counters(w, model);                                           // 5
    sidebar_selection(w, model);                                  // 6

    // 7. Busy sensitivity.
    gtk_widget_set_sensitive(w.fetch_button.widget(), !model.busy);
    gtk_widget_set_sensitive(w.write_button.widget(), !model.busy);

    set_stack(w.main_stack, stack_page(model));  // 8
    message_list(w, model);                      // 9
    detail_pane(w, model, sender);               // 10

    // 11. Send button.
    if (model.compose) {
        const bool reply = model.compose->reply.has_value();
        adw_button_content_set_label(w.send_content, reply ? "Reply" : "Send");
        adw_button_content_set_icon_name(w.send_content, reply ? "mail-reply-sender-symbolic" : "mail-send-symbolic");
    }

    contacts(w, model);  // 12

    // 13. Settings identity, under the way back while no identity is held
    // or no address is bound to it.
    set_visible(w.no_identity_group.widget(), missing == Missing::Identity);
    set_visible(w.unbound_group.widget(), missing == Missing::Address);
    if (model.snapshot) {
        const Who& who = model.snapshot->who;
        set_text(w.identity_labels[0], own);
        set_text(w.identity_labels[1], who.key);
        set_text(w.identity_labels[2], who.fingerprint);
        set_text(w.identity_labels[3], std::to_string(who.rotations));
    }

    // 14. Offered server key.
    if (model.offer) {
        const std::string fingerprint = escape(crypto::fingerprint(model.offer->second));
        adw_preferences_row_set_title(ADW_PREFERENCES_ROW(w.offer_row.get()), fingerprint.c_str());
        adw_action_row_set_subtitle(w.offer_row, escape(crypto::b32(model.offer->second)).c_str());
        adw_action_row_set_subtitle(w.signup_offer_row, fingerprint.c_str());
    }
    set_visible(w.offer_group.widget(), model.offer.has_value());
    set_visible(w.signup_offer_list.widget(), model.offer.has_value());

    // 15. Timeout: written only when it differs, which posts the value back.
    if (std::uint64_t(compat::spin_row_value(w.timeout_row)) != model.timeout)
        compat::spin_row_set_value(w.timeout_row, double(model.timeout));

    pinned_servers(w, model, sender);  // 16

    set_text(w.backup_label, model.exported ? first_chars(*model.exported, 2000) : std::string());  // 17
    if (model.onboard.stage == OnboardStage::Created) set_text(w.seed_label, model.onboard.created);  // 18
    set_visible(w.signup_back.widget(), model.signup.from_onboarding);                              // 19
    dialog(w, model, sender);                                                                        // 20
    busy_line(w, model);                                                                             // 21
}

}  // namespace view
