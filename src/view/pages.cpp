/*
 * Builds the widget trees of the app's pages: onboarding and restore, sign-up, the mail split of
 * message list over detail, compose and settings. Each builder makes GTK and libadwaita widgets,
 * keeps in the LumetraWidgets fields only those that later code updates, and wires buttons,
 * entries and buffers to post Messages through the Sender; no widget here reads or writes state
 * itself. Parts that only some states show, such as offer rows, missing-piece groups, the copy and
 * QR buttons and the header fields, start hidden for render to reveal. The mail page's missing
 * pages are named after the same MissingTexts that missing_texts returns.
 */
#include "pages.h"

#include <cmath>
#include <tuple>

#include "compat.h"
#include "helpers.h"
#include "message_rows.h"
#include "texts.h"
#include "wiring.h"

namespace view::pages {

using runtime::Sender;

// The classes are added in the order given; an empty list leaves the toolkit's default button
// look, as the flat "Back" and unstyled "Discard" buttons show by contrast.
GtkWidget* plain_button(const char* text, std::initializer_list<const char*> classes) {
    GtkWidget* button = gtk_button_new_with_label(text);
    for (const char* cls : classes) gtk_widget_add_css_class(button, cls);
    return button;
}

// The menu button counterpart of icon_button: same flat circular look, and the tooltip goes
// through the same name_icon_button, so both kinds of icon-only button are named alike. The
// popover is left for the caller to set.
GtkWidget* icon_menu_button(const char* icon, const char* tooltip) {
    GtkWidget* button = gtk_menu_button_new();
    gtk_menu_button_set_icon_name(GTK_MENU_BUTTON(button), icon);
    gtk_widget_add_css_class(button, "flat");
    gtk_widget_add_css_class(button, "circular");
    name_icon_button(button, tooltip);
    return button;
}

// Single selection, so one entry is highlighted at a time; the name is set as the accessible
// label, since the list itself shows no heading of its own.
GtkWidget* sidebar_list(const char* name) {
    GtkWidget* list = gtk_list_box_new();
    gtk_widget_add_css_class(list, "navigation-sidebar");
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_SINGLE);
    gtk_accessible_update_property(GTK_ACCESSIBLE(list), GTK_ACCESSIBLE_PROPERTY_LABEL, name, -1);
    return list;
}

GtkWidget* icon_button(const char* icon, const char* tooltip) {
    GtkWidget* button = gtk_button_new_from_icon_name(icon);
    gtk_widget_add_css_class(button, "flat");
    gtk_widget_add_css_class(button, "circular");
    name_icon_button(button, tooltip);
    return button;
}

// Four characters of the header lines' font at the usual text size, in
// pixels; large text raises the font resolution, and the indent with it.
constexpr int FIELD_INDENT = 28;

// gtk-xft-dpi is in 1024ths of a dot per inch, so 96 × 1024 is the usual size and gives a factor
// of 1. Worked: dpi 98304 gives −28 px; dpi 122880 (120 dpi, large text) gives 28 × 1.25 = 35, so
// −35 px; an unset dpi of 0 falls back to −28. The negative indent on the tag makes a hanging
// indent, so lines wrapped within one field sit to the right of that field's first line.
void hang_field_lines(GtkTextView* view) {
    int dpi = 0;
    g_object_get(gtk_widget_get_settings(GTK_WIDGET(view)), "gtk-xft-dpi", &dpi, nullptr);
    // The minus sign is what makes the indent hang rather than push the first line in.
    const int indent = -int(std::lround(FIELD_INDENT * (dpi > 0 ? dpi / (96.0 * 1024) : 1.0)));
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
    // The tag must already exist in this buffer: field_lines_view creates it before its first call
    // here, and only views from field_lines_view are passed in.
    GtkTextTag* tag = gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), FIELD_LINES_TAG);
    int shown = 0;
    g_object_get(tag, "indent", &shown, nullptr);
    // Writing the property only on a change keeps a dpi notification that leaves the indent alone
    // from making the tag announce a change and the buffer lay itself out again.
    if (shown != indent) g_object_set(tag, "indent", indent, nullptr);
}

// Grows with the child's natural height up to max_height, then scrolls vertically; it never
// scrolls sideways, so the child must wrap or fit the width.
GtkWidget* scrolled_up_to(GtkWidget* child, int max_height) {
    GtkWidget* scroller = gtk_scrolled_window_new();
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), max_height);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), child);
    return scroller;
}

GtkTextView* field_lines_view() {
    // A text view, since a label cannot indent the lines it wraps.
    GtkWidget* view = gtk_text_view_new();
    // Wraps at words, and inside a word when one alone is wider than the line, so a long unbroken
    // value in a field cannot widen the window.
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
    for (const char* cls : {"caption", "dim-label", "monospace", FIELD_LINES_CLASS}) gtk_widget_add_css_class(view, cls);
    gtk_widget_set_overflow(view, GTK_OVERFLOW_HIDDEN);
    gtk_accessible_update_property(GTK_ACCESSIBLE(view), GTK_ACCESSIBLE_PROPERTY_LABEL, SENDER_FIELDS_CAPTION, -1);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    gtk_text_buffer_set_enable_undo(buffer, FALSE);
    // Created before hang_field_lines below, which looks this tag up by name and sets its indent.
    gtk_text_buffer_create_tag(buffer, FIELD_LINES_TAG, "insert-hyphens", FALSE, nullptr);
    hang_field_lines(GTK_TEXT_VIEW(view));
    // Swapped, so hang_field_lines receives the view as its first argument; connect_object ties
    // the handler's life to the view, since the settings object outlives every view.
    g_signal_connect_object(gtk_widget_get_settings(view), "notify::gtk-xft-dpi", G_CALLBACK(hang_field_lines), view,
                            G_CONNECT_SWAPPED);
    // A copy (by the key or the context menu) takes the lines without the
    // window's isolates and marks.
    connect<void(GtkTextView*)>(view, "copy-clipboard", [](GtkTextView* v) {
        // Stops the default handler, which would put the buffer's raw text, isolates and marks
        // included, on the clipboard.
        g_signal_stop_emission_by_name(v, "copy-clipboard");
        GtkTextBuffer* b = gtk_text_view_get_buffer(v);
        GtkTextIter start, end;
        // With no selection nothing is copied, and because emission was already stopped the
        // clipboard keeps what it had.
        if (!gtk_text_buffer_get_selection_bounds(b, &start, &end)) return;
        const std::string text = buffer_text(b);
        // Buffer iterators count characters, while field_lines_copy takes byte positions in the
        // UTF-8 text. Example: in "é:x" the offset 1 is byte 2, because "é" takes two bytes.
        const auto byte_at = [&](const GtkTextIter& at) {
            return std::size_t(g_utf8_offset_to_pointer(text.c_str(), gtk_text_iter_get_offset(&at)) - text.c_str());
        };
        copy_text(field_lines_copy(text, byte_at(start), byte_at(end)).c_str());
    });
    return GTK_TEXT_VIEW(view);
}

namespace {

// The order is top, bottom, start, end, not the CSS order of top, right, bottom, left; start and
// end follow the text direction.
void margins(GtkWidget* widget, int top, int bottom, int start, int end) {
    gtk_widget_set_margin_top(widget, top);
    gtk_widget_set_margin_bottom(widget, bottom);
    gtk_widget_set_margin_start(widget, start);
    gtk_widget_set_margin_end(widget, end);
}

void append(GtkWidget* box, GtkWidget* child) { gtk_box_append(GTK_BOX(box), child); }

// The frame of the onboarding and sign-up pages: a centred column 520 wide.
// Returns (outer page, inner column).
std::pair<GtkWidget*, GtkWidget*> centred_page() {
    // The outer box fills the page so that the inner column, centred both ways, sits in the middle
    // of all the room there is.
    GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_hexpand(outer, TRUE);
    gtk_widget_set_vexpand(outer, TRUE);
    GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_halign(inner, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(inner, GTK_ALIGN_CENTER);
    // 520 is the column's minimum width; it does not grow past it, since it is centred rather than
    // filled.
    gtk_widget_set_size_request(inner, 520, -1);
    gtk_widget_set_vexpand(inner, TRUE);
    append(outer, inner);
    return {outer, inner};
}

// No selection: the rows hold entries and action rows, which are edited or pressed, not chosen.
GtkWidget* boxed_list() {
    GtkWidget* list = gtk_list_box_new();
    gtk_widget_add_css_class(list, "boxed-list");
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
    return list;
}

GtkWidget* entry_row(const char* title) {
    GtkWidget* row = adw_entry_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title);
    return row;
}

// A plain button that posts the message, appended to the box.
void append_button(GtkWidget* box, const Sender& sender, const char* text, std::initializer_list<const char*> classes,
                   Message message) {
    GtkWidget* button = plain_button(text, classes);
    // The button posts the message on every click; nothing about it is kept in the widgets, so it
    // never changes after the page is built.
    on_click(button, sender, std::move(message));
    append(box, button);
}

// The way back to where the missing piece is set up, found as it was left.
GtkWidget* set_up_button(const Sender& sender, const MissingTexts& texts, std::initializer_list<const char*> classes) {
    // The texts give only the label; whatever is missing, the button posts the same SetUpPressed,
    // so which page it leads to is decided where that message is handled.
    GtkWidget* button = plain_button(texts.button, classes);
    on_click(button, sender, Message::SetUpPressed{});
    return button;
}

// The content pane's status page that says what is missing. Compact and
// without an icon: the pane may be short, and its button, the way on, has
// to be in view without scrolling.
GtkWidget* missing_page(const Sender& sender, const MissingTexts& texts) {
    GtkWidget* page = adw_status_page_new();
    // "compact" shrinks the status page's spacing, in line with the comment above: the button must
    // fit in a short pane.
    gtk_widget_add_css_class(page, "compact");
    adw_status_page_set_title(ADW_STATUS_PAGE(page), texts.title);
    adw_status_page_set_description(ADW_STATUS_PAGE(page), texts.text);
    GtkWidget* set_up = set_up_button(sender, texts, {"pill", "suggested-action"});
    gtk_widget_set_halign(set_up, GTK_ALIGN_CENTER);
    adw_status_page_set_child(ADW_STATUS_PAGE(page), set_up);
    return page;
}

// The settings page's group that says what is missing, hidden until render
// shows it.
view::Ref<AdwPreferencesGroup> missing_group(const Sender& sender, const MissingTexts& texts) {
    GtkWidget* group = adw_preferences_group_new();
    // Both missing groups are built up front and stay hidden, so render switches visibility
    // instead of building or removing groups.
    gtk_widget_set_visible(group, FALSE);
    GtkWidget* row = adw_action_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), texts.title);
    adw_action_row_set_subtitle(ADW_ACTION_ROW(row), texts.text);
    GtkWidget* set_up = set_up_button(sender, texts, {"suggested-action"});
    gtk_widget_set_valign(set_up, GTK_ALIGN_CENTER);
    adw_action_row_add_suffix(ADW_ACTION_ROW(row), set_up);
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), row);
    // The group is returned as a Ref so the caller stores it in the widgets, from which render
    // later shows or hides it.
    return make<AdwPreferencesGroup>(group);
}

// The Discard and Pin suffixes of an offered-key row.
void add_offer_buttons(GtkWidget* row, const Sender& sender) {
    // A null class means the button keeps the plain look; Pin is the suggested action. Both the
    // sign-up offer row and the settings offer row use these, so either posts the same PinDiscard
    // and PinAccept.
    const std::tuple<const char*, const char*, Message> buttons[] = {
        {"Discard", nullptr, Message::PinDiscard{}},
        {"Pin", "suggested-action", Message::PinAccept{}},
    };
    for (const auto& [text, cls, message] : buttons) {
        GtkWidget* button = cls ? plain_button(text, {cls}) : plain_button(text);
        gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
        on_click(button, sender, message);
        adw_action_row_add_suffix(ADW_ACTION_ROW(row), button);
    }
}

// Makes the callback that turns an edited text into a message of type M. Example:
// text_message<Message::ComposeToChanged>() turns "bob" into ComposeToChanged{"bob"}. The lambda
// captures nothing, so each call is cheap and any number of fields can share the form.
template <class M>
TextMessage text_message() {
    return [](std::string text) -> Message { return M{std::move(text)}; };
}

GtkWidget* centred_label(std::string_view text, std::string_view style) {
    // label is given the text and its style classes; only the centring is added here.
    GtkWidget* l = label(text, style);
    gtk_widget_set_halign(l, GTK_ALIGN_CENTER);
    return l;
}

// One margin on all four sides. Used read-only for the message body and editable for the compose
// body and the restore text.
GtkWidget* wrapping_text_view(bool editable, int margin) {
    GtkWidget* view = gtk_text_view_new();
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_editable(GTK_TEXT_VIEW(view), editable);
    gtk_text_view_set_top_margin(GTK_TEXT_VIEW(view), margin);
    gtk_text_view_set_bottom_margin(GTK_TEXT_VIEW(view), margin);
    gtk_text_view_set_left_margin(GTK_TEXT_VIEW(view), margin);
    gtk_text_view_set_right_margin(GTK_TEXT_VIEW(view), margin);
    return view;
}

}  // namespace

const MissingTexts* missing_texts(Missing missing) {
    // Nothing has no texts and gives null, which the caller must check. The other two return the
    // same NO_IDENTITY and UNBOUND objects that mail names its missing pages after (texts->child),
    // so a non-null result names a page that exists in the content stack.
    switch (missing) {
        case Missing::Identity: return &NO_IDENTITY;
        case Missing::Address: return &UNBOUND;
        case Missing::Nothing: break;
    }
    return nullptr;
}

// Keeps nothing in the widgets: this page never changes, and its two buttons post OnboardCreate
// and OnboardRestore.
GtkWidget* onboard(const Sender& sender) {
    auto [page, box] = centred_page();
    append(box, centred_label("lumetra", "title"));
    GtkWidget* tagline = centred_label("plivmail: one seed, sealed mail, five operations", "dim");
    gtk_widget_set_margin_bottom(tagline, 12);
    append(box, tagline);
    append_button(box, sender, "Create an identity", {"pill", "suggested-action"}, Message::OnboardCreate{});
    append_button(box, sender, "Restore from a seed", {"pill"}, Message::OnboardRestore{});
    return page;
}

GtkWidget* onboard_created(LumetraWidgets& w, const Sender& sender) {
    auto [page, box] = centred_page();
    append(box, label("Write this seed down", "subtitle"));
    append(box, label("It is the only secret, and it is shown once.", "dim"));
    GtkWidget* card = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_add_css_class(card, "card");
    // Starts empty; the seed is written later through w.seed_label.
    GtkWidget* seed = label("", "mono subtitle");
    // Selectable so the seed can be copied; wrapping at any character lets a long unbroken string
    // fit the 520-wide column.
    gtk_label_set_selectable(GTK_LABEL(seed), TRUE);
    gtk_label_set_wrap(GTK_LABEL(seed), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(seed), PANGO_WRAP_CHAR);
    gtk_widget_set_hexpand(seed, TRUE);
    margins(seed, 12, 12, 12, 12);
    w.seed_label = make<GtkLabel>(seed);
    append(card, seed);
    append(box, card);
    append_button(box, sender, "I saved it", {"pill", "suggested-action"}, Message::OnboardSeedSaved{});
    append_button(box, sender, "Back", {"pill"}, Message::OnboardBack{});
    return page;
}

GtkWidget* onboard_restore(const Sender& sender) {
    auto [page, box] = centred_page();
    append(box, label("Restore from a seed", "subtitle"));
    GtkWidget* list = boxed_list();
    GtkWidget* seed = entry_row("Seed — 32 bytes, base32 or hex");
    // Every edit posts OnboardSeedChanged with the whole entry text, so the seed reaches the state
    // only through messages; the entry is not kept in the widgets.
    on_text_changed(seed, sender, text_message<Message::OnboardSeedChanged>());
    // Enter in the entry posts the same OnboardRestoreFromSeed as the Restore button below.
    on_entry_activated(seed, sender, Message::OnboardRestoreFromSeed{});
    gtk_list_box_append(GTK_LIST_BOX(list), seed);
    append(box, list);
    append_button(box, sender, "Restore", {"pill", "suggested-action"}, Message::OnboardRestoreFromSeed{});
    append_button(box, sender, "Back", {"pill"}, Message::OnboardBack{});
    return page;
}

GtkWidget* signup(LumetraWidgets& w, const Sender& sender) {
    auto [page, box] = centred_page();
    append(box, label("Set up the address", "subtitle"));
    GtkWidget* group = adw_preferences_group_new();
    adw_preferences_group_set_description(
        ADW_PREFERENCES_GROUP(group), "The invite token and server key are only needed when the operator published them.");
    // Each field posts its own message with the entry's whole text on every edit; the table's
    // order is the rows' order on the page.
    const std::pair<const char*, TextMessage> fields[] = {
        {"User", text_message<Message::SignupUserChanged>()},
        {"Host", text_message<Message::SignupHostChanged>()},
        {"Invite token", text_message<Message::SignupInviteChanged>()},
        {"Server key", text_message<Message::SignupKeyChanged>()},
    };
    for (const auto& [title, make_message] : fields) {
        GtkWidget* row = entry_row(title);
        on_text_changed(row, sender, make_message);
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), row);
    }
    append(box, group);
    append_button(box, sender, "Learn the server key and pin what it presents", {}, Message::SignupLearnKey{});

    GtkWidget* offer_list = boxed_list();
    // Hidden until a key has been offered; render fills the row and shows the list.
    gtk_widget_set_visible(offer_list, FALSE);
    GtkWidget* offer_row = adw_action_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(offer_row), "Server key offered");
    // Two subtitle lines leave room for a long key before it is cut.
    adw_action_row_set_subtitle_lines(ADW_ACTION_ROW(offer_row), 2);
    add_offer_buttons(offer_row, sender);
    gtk_list_box_append(GTK_LIST_BOX(offer_list), offer_row);
    w.signup_offer_list = make<GtkListBox>(offer_list);
    w.signup_offer_row = make<AdwActionRow>(offer_row);
    append(box, offer_list);

    append_button(box, sender, "Register", {"pill", "suggested-action"}, Message::SignupRegister{});
    append_button(box, sender, "I already have this address", {"pill"}, Message::SignupRecall{});
    GtkWidget* back = plain_button("Back", {"flat"});
    // Hidden here; render decides when the way back is offered and shows it.
    gtk_widget_set_visible(back, FALSE);
    on_click(back, sender, Message::SignupBack{});
    w.signup_back = make<GtkButton>(back);
    append(box, back);
    return page;
}

namespace {

GtkWidget* detail_pane(LumetraWidgets& w, const Sender& sender) {
    GtkWidget* pane = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* head = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    margins(head, 12, 12, 12, 12);

    GtkWidget* title_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    // Titles and header lines come from strangers: they wrap at any
    // character, so that no long word widens the window, and take a bounded
    // height, so that the body and the action buttons stay in view.
    GtkWidget* title = label("", "subtitle");
    gtk_label_set_wrap(GTK_LABEL(title), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(title), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_ellipsize(GTK_LABEL(title), PANGO_ELLIPSIZE_END);
    gtk_label_set_lines(GTK_LABEL(title), TITLE_LINES);
    gtk_widget_set_hexpand(title, TRUE);
    w.detail_title = make<GtkLabel>(title);
    append(title_row, title);

    GtkWidget* copy = icon_button("edit-copy-symbolic", "Copy the address");
    gtk_widget_set_valign(copy, GTK_ALIGN_START);
    // Starts hidden; render shows it only when the title is something to copy.
    gtk_widget_set_visible(copy, FALSE);
    // Copies the title's whole text; posts nothing.
    connect<void(GtkButton*)>(copy, "clicked", [title_label = Ref<GtkLabel>(GTK_LABEL(title))](GtkButton*) {
        // When whole text has been stored under TITLE_TEXT_KEY it is copied; otherwise the label's
        // own text is. Either way the copy comes from the title, not from the selection.
        const auto* whole = static_cast<const char*>(g_object_get_data(G_OBJECT(title_label.get()), TITLE_TEXT_KEY));
        copy_text(whole ? whole : gtk_label_get_text(title_label));
    });
    w.copy_button = make<GtkButton>(copy);
    append(title_row, copy);

    GtkWidget* qr = icon_menu_button("send-to-symbolic", "Show the address as a QR code");
    gtk_widget_set_valign(qr, GTK_ALIGN_START);
    gtk_widget_set_visible(qr, FALSE);
    // The image is empty until it is filled through w.qr_image; the popover holding it opens from
    // the menu button.
    GtkWidget* qr_image = gtk_image_new();
    margins(qr_image, 12, 12, 12, 12);
    gtk_accessible_update_property(GTK_ACCESSIBLE(qr_image), GTK_ACCESSIBLE_PROPERTY_LABEL, "QR code", -1);
    GtkWidget* popover = gtk_popover_new();
    gtk_popover_set_child(GTK_POPOVER(popover), qr_image);
    gtk_menu_button_set_popover(GTK_MENU_BUTTON(qr), popover);
    w.qr_button = make<GtkMenuButton>(qr);
    w.qr_image = make<GtkImage>(qr_image);
    append(title_row, qr);
    append(head, title_row);

    GtkWidget* meta = label("", "caption");
    gtk_label_set_wrap(GTK_LABEL(meta), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(meta), PANGO_WRAP_WORD_CHAR);
    // The link's URI is posted as ContactSelected, an empty string standing for a null URI.
    // Returning TRUE stops GTK's default handler from opening the URI as a web address.
    connect<gboolean(GtkLabel*, const char*)>(meta, "activate-link", [sender](GtkLabel*, const char* uri) -> gboolean {
        sender.post(Message::ContactSelected{uri ? uri : ""});
        return TRUE;
    });
    w.detail_meta = make<GtkLabel>(meta);
    append(head, meta);

    // The header lines, one field a line (field_lines_view).
    GtkWidget* headers = GTK_WIDGET(field_lines_view());
    gtk_widget_set_visible(headers, FALSE);
    w.detail_headers = make<GtkTextView>(headers);
    // The header lines are the sender's words: a "from:" among them is a
    // claim, and only the meta line says who sent the message. So they
    // stand apart from it, framed, in a group under a caption that says who
    // wrote them. The caption scrolls with them: the pane has no height to
    // spare for it when a long sender fills the meta line.
    GtkWidget* fields = GTK_WIDGET(g_object_new(GTK_TYPE_BOX, "orientation", GTK_ORIENTATION_VERTICAL, "spacing", 4,
                                                "accessible-role", GTK_ACCESSIBLE_ROLE_GROUP, nullptr));
    margins(fields, 6, 6, 10, 10);
    GtkWidget* caption = label(SENDER_FIELDS_CAPTION, "caption-heading dim");
    // Screen readers announce the group by its caption, the same words set as the text view's
    // label in field_lines_view.
    gtk_accessible_update_relation(GTK_ACCESSIBLE(fields), GTK_ACCESSIBLE_RELATION_LABELLED_BY, caption, nullptr, -1);
    append(fields, caption);
    append(fields, headers);
    gtk_widget_set_visible(fields, FALSE);
    w.detail_fields = Ref<GtkWidget>(fields);
    // Both the group and its scroller start hidden; only the group is kept in the widgets, so
    // showing the fields has to reach the scroller as well.
    GtkWidget* headers_scroller = scrolled_up_to(fields, HEADERS_MAX_HEIGHT);
    gtk_widget_add_css_class(headers_scroller, "card");
    gtk_widget_set_visible(headers_scroller, FALSE);
    append(head, headers_scroller);
    // The actions never leave the pane: what a message brings above the body
    // (a title of three lines, a long sender, the fields, all of them taller
    // with large text) scrolls within the height the pane has left for it,
    // and asks the pane for no more than a little of it.
    GtkWidget* head_scroller = gtk_scrolled_window_new();
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(head_scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(head_scroller), TRUE);
    // HEAD_MIN_HEIGHT is the least the head asks for; with natural height propagated it asks for
    // more when its content is taller, and scrolls past what the pane gives it.
    gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(head_scroller), HEAD_MIN_HEIGHT);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(head_scroller), head);
    append(pane, head_scroller);

    append(pane, gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));

    GtkWidget* scroller = gtk_scrolled_window_new();
    gtk_widget_set_vexpand(scroller, TRUE);
    // A few lines of the body stay in view however tall the head is.
    gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scroller), BODY_MIN_HEIGHT);
    // Read-only with a hidden cursor: the body is shown text, written only by render.
    GtkWidget* body = wrapping_text_view(false, 12);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(body), FALSE);
    gtk_accessible_update_property(GTK_ACCESSIBLE(body), GTK_ACCESSIBLE_PROPERTY_LABEL, "Message body", -1);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), body);
    w.body_view = make<GtkTextView>(body);
    GtkTextBuffer* body_buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(body));
    // Only render writes the body: nothing to undo, and no copy of a
    // megabyte body kept for it.
    gtk_text_buffer_set_enable_undo(body_buffer, FALSE);
    // Line breaks that only the view adds (see view::body_display): laid
    // out as breaks, left out of every copy.
    gtk_text_buffer_create_tag(body_buffer, BODY_BREAK_TAG, "invisible", TRUE, nullptr);
    // Italic marks the stretches tagged as cut.
    gtk_text_buffer_create_tag(body_buffer, BODY_CUT_TAG, "style", PANGO_STYLE_ITALIC, nullptr);
    // Where a word is broken for display the toolkit would draw a hyphen
    // that the message does not hold: the whole body goes without.
    gtk_text_buffer_create_tag(body_buffer, BODY_TEXT_TAG, "insert-hyphens", FALSE, nullptr);
    w.body_buffer = Ref<GtkTextBuffer>(body_buffer);
    append(pane, scroller);

    GtkWidget* actions = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_widget_add_css_class(actions, "toolbar");
    // The toolbar starts empty; render puts in the action buttons through w.action_box.
    w.action_box = make<GtkBox>(actions);
    append(pane, actions);
    return pane;
}

}  // namespace

GtkPaned* mail(LumetraWidgets& w, const Sender& sender) {
    GtkWidget* split = gtk_paned_new(GTK_ORIENTATION_VERTICAL);
    // Position 1 asks for the smallest list; with the start child unable to shrink, GtkPaned
    // raises it to the list's minimum height, and because the start child resizes, extra window
    // height later goes to the list.
    gtk_paned_set_position(GTK_PANED(split), 1);
    gtk_paned_set_resize_start_child(GTK_PANED(split), TRUE);
    gtk_paned_set_shrink_start_child(GTK_PANED(split), FALSE);
    // Nor is the detail pane ever given less than it needs to show its
    // action row whole: the window keeps that height at the least.
    gtk_paned_set_shrink_end_child(GTK_PANED(split), FALSE);

    GtkWidget* list_stack = gtk_stack_new();
    gtk_stack_set_hhomogeneous(GTK_STACK(list_stack), FALSE);
    gtk_stack_set_vhomogeneous(GTK_STACK(list_stack), FALSE);
    GtkWidget* scroller = gtk_scrolled_window_new();
    GListModel* rows = message_rows_new();
    // message_rows_new hands over a reference; adopt takes that one rather than adding another.
    // The selection model inside message_list_new holds its own.
    w.message_rows = Ref<GObject>::adopt(G_OBJECT(rows));
    GtkWidget* list = message_list_new(rows, [sender](const std::string& name) {
        // A row name that message_row_selected does not turn into a message posts nothing.
        if (auto message = message_row_selected(name)) sender.post(std::move(*message));
    });
    gtk_accessible_update_property(GTK_ACCESSIBLE(list), GTK_ACCESSIBLE_PROPERTY_LABEL, "Messages", -1);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), list);
    w.message_list = make<GtkListView>(list);
    // The list stack's two children are "list" and "empty"; render picks between them by name.
    gtk_stack_add_named(GTK_STACK(list_stack), scroller, "list");

    GtkWidget* status = adw_status_page_new();
    GtkWidget* fetch = icon_label_button("mail-send-receive-symbolic", "Fetch", "pill");
    gtk_widget_set_halign(fetch, GTK_ALIGN_CENTER);
    // The empty page's Fetch button posts FetchPressed, like any other fetch.
    on_click(fetch, sender, Message::FetchPressed{});
    adw_status_page_set_child(ADW_STATUS_PAGE(status), fetch);
    w.status_page = make<AdwStatusPage>(status);
    w.status_fetch_button = make<GtkButton>(fetch);
    gtk_stack_add_named(GTK_STACK(list_stack), status, "empty");
    w.list_stack = make<GtkStack>(list_stack);
    gtk_paned_set_start_child(GTK_PANED(split), list_stack);

    GtkWidget* content_stack = gtk_stack_new();
    gtk_stack_set_hhomogeneous(GTK_STACK(content_stack), FALSE);
    gtk_stack_set_vhomogeneous(GTK_STACK(content_stack), FALSE);
    // The content stack holds "detail", "empty" and one page per missing piece, named by that
    // piece's texts->child.
    gtk_stack_add_named(GTK_STACK(content_stack), detail_pane(w, sender), "detail");
    GtkWidget* nothing = adw_status_page_new();
    adw_status_page_set_title(ADW_STATUS_PAGE(nothing), "No message selected");
    adw_status_page_set_description(ADW_STATUS_PAGE(nothing), "Pick a message from the list above to read it.");
    gtk_stack_add_named(GTK_STACK(content_stack), nothing, "empty");
    for (const MissingTexts* texts : {&NO_IDENTITY, &UNBOUND})
        gtk_stack_add_named(GTK_STACK(content_stack), missing_page(sender, *texts), texts->child);
    w.content_stack = make<GtkStack>(content_stack);
    gtk_paned_set_end_child(GTK_PANED(split), content_stack);
    return GTK_PANED(split);
}

GtkWidget* compose(LumetraWidgets& w, const Sender& sender) {
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    margins(page, 12, 12, 12, 12);

    GtkWidget* fields = boxed_list();
    GtkWidget* to = entry_row("To");
    // To and Subject each post their whole text on every edit; both rows are kept so render can
    // write them back, as when a reply starts.
    on_text_changed(to, sender, text_message<Message::ComposeToChanged>());
    gtk_list_box_append(GTK_LIST_BOX(fields), to);
    GtkWidget* subject = entry_row("Subject");
    on_text_changed(subject, sender, text_message<Message::ComposeSubjectChanged>());
    gtk_list_box_append(GTK_LIST_BOX(fields), subject);
    w.compose_to = make<AdwEntryRow>(to);
    w.compose_subject = make<AdwEntryRow>(subject);
    append(page, fields);

    // The header rows scroll within a bounded height, so that any number of
    // them (a reply copies up to every field of a stranger's message) leaves
    // the body, Cancel and Send inside the window and never grows it.
    GtkWidget* headers = boxed_list();
    // Starts with no rows; header rows are added through w.header_list.
    w.header_list = make<GtkListBox>(headers);
    append(page, scrolled_up_to(headers, COMPOSE_HEADERS_MAX_HEIGHT));

    GtkWidget* add_header = plain_button("+ header", {"flat"});
    gtk_widget_set_halign(add_header, GTK_ALIGN_START);
    on_click(add_header, sender, Message::ComposeHeaderAdded{});
    append(page, add_header);

    GtkWidget* scroller = gtk_scrolled_window_new();
    gtk_widget_add_css_class(scroller, "card");
    gtk_widget_set_vexpand(scroller, TRUE);
    GtkWidget* body = wrapping_text_view(true, 8);
    gtk_accessible_update_property(GTK_ACCESSIBLE(body), GTK_ACCESSIBLE_PROPERTY_LABEL, "Body", -1);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), body);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(body));
    // Every buffer change posts ComposeBodyChanged with the whole body text.
    on_buffer_changed(buffer, sender, text_message<Message::ComposeBodyChanged>());
    w.compose_body = Ref<GtkTextBuffer>(buffer);
    append(page, scroller);

    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_widget_set_halign(buttons, GTK_ALIGN_END);
    append_button(buttons, sender, "Cancel", {"flat"}, Message::ComposeClosed{});
    // The label is empty because the AdwButtonContent child below shows icon and text; that child
    // is kept so its label can be changed later.
    GtkWidget* send = gtk_button_new_with_label("");
    gtk_widget_add_css_class(send, "suggested-action");
    GtkWidget* content = adw_button_content_new();
    adw_button_content_set_icon_name(ADW_BUTTON_CONTENT(content), "mail-send-symbolic");
    adw_button_content_set_label(ADW_BUTTON_CONTENT(content), "Send");
    gtk_button_set_child(GTK_BUTTON(send), content);
    on_click(send, sender, Message::SendPressed{});
    w.send_content = make<AdwButtonContent>(content);
    append(buttons, send);
    append(page, buttons);
    return page;
}

GtkWidget* settings(LumetraWidgets& w, const Sender& sender) {
    GtkWidget* page = adw_preferences_page_new();
    auto add_group = [page](GtkWidget* group) { adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(group)); };

    // What is missing: first, above what an identity and its address fill.
    w.no_identity_group = missing_group(sender, NO_IDENTITY);
    // The missing groups are added first so that, when shown, they stand above the identity, as
    // the comment before says.
    add_group(w.no_identity_group.widget());
    w.unbound_group = missing_group(sender, UNBOUND);
    add_group(w.unbound_group.widget());

    // Identity
    GtkWidget* identity = adw_preferences_group_new();
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(identity), "Identity");
    GtkWidget* identity_buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    append_button(identity_buttons, sender, "Learn key", {}, Message::SettingsLearnKey{});
    GtkWidget* rotate = icon_label_button("view-refresh-symbolic", "Rotate", "");
    on_click(rotate, sender, Message::RotatePressed{});
    append(identity_buttons, rotate);
    adw_preferences_group_set_header_suffix(ADW_PREFERENCES_GROUP(identity), identity_buttons);
    // The four titles line up with identity_labels by index: 0 Address, 1 Key, 2 Fingerprint, 3
    // Rotations.
    const char* titles[] = {"Address", "Key", "Fingerprint", "Rotations"};
    for (int i = 0; i < 4; ++i) {
        GtkWidget* row = adw_action_row_new();
        adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), titles[i]);
        GtkWidget* value = label("", "mono dim");
        // Selectable so a value can be copied; cut at 48 characters with an ellipsis, so long keys
        // do not widen the page.
        gtk_label_set_selectable(GTK_LABEL(value), TRUE);
        gtk_label_set_ellipsize(GTK_LABEL(value), PANGO_ELLIPSIZE_END);
        gtk_label_set_max_width_chars(GTK_LABEL(value), 48);
        gtk_widget_set_valign(value, GTK_ALIGN_CENTER);
        adw_action_row_add_suffix(ADW_ACTION_ROW(row), value);
        w.identity_labels[std::size_t(i)] = make<GtkLabel>(value);
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(identity), row);
    }
    add_group(identity);

    // Server key offered
    GtkWidget* offer = adw_preferences_group_new();
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(offer), "Server key offered");
    // Hidden until a key is offered, as in the sign-up page's offer list.
    gtk_widget_set_visible(offer, FALSE);
    GtkWidget* offer_row = adw_action_row_new();
    gtk_widget_add_css_class(offer_row, "monospace");
    adw_action_row_set_subtitle_lines(ADW_ACTION_ROW(offer_row), 2);
    add_offer_buttons(offer_row, sender);
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(offer), offer_row);
    w.offer_group = make<AdwPreferencesGroup>(offer);
    w.offer_row = make<AdwActionRow>(offer_row);
    add_group(offer);

    // Server keys
    GtkWidget* pins = adw_preferences_group_new();
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(pins), "Server keys");
    // Built empty and kept, so rows for the pinned keys can be added to it later.
    w.pins_group = make<AdwPreferencesGroup>(pins);
    add_group(pins);

    // Network
    GtkWidget* network = adw_preferences_group_new();
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(network), "Network");
    // A whole number of seconds from 1 to 600, stepping by 1.
    GtkWidget* timeout = compat::spin_row_new(1, 600, 1, "Timeout", "Seconds before a network call gives up");
    connect<void(GObject*, GParamSpec*)>(compat::spin_row_value_source(timeout), "notify::value",
                                         [sender, timeout](GObject*, GParamSpec*) {
                                             // The value is cut to whole seconds and posted as
                                             // decimal text: 30.7 becomes "30", and a value of 0
                                             // or less becomes "0".
                                             const double value = compat::spin_row_value(timeout);
                                             const auto whole = value > 0 ? std::uint64_t(value) : 0;
                                             sender.post(Message::TimeoutChanged{std::to_string(whole)});
                                         });
    w.timeout_row = Ref<GtkWidget>(timeout);
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(network), timeout);
    add_group(network);

    // Backup
    GtkWidget* backup = adw_preferences_group_new();
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(backup), "Backup");
    adw_preferences_group_set_description(ADW_PREFERENCES_GROUP(backup),
                                          "Sealed to a key derived from the seed, so it restores only where this\n"
                                          "                 identity already lives. The seed itself is never in the file.");
    GtkWidget* backup_buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GtkWidget* copy = icon_button("edit-copy-symbolic", "Copy the backup");
    gtk_widget_set_valign(copy, GTK_ALIGN_CENTER);
    on_click(copy, sender, Message::CopyExport{});
    append(backup_buttons, copy);
    GtkWidget* export_button = icon_label_button("document-save-symbolic", "Export", "");
    on_click(export_button, sender, Message::ExportPressed{});
    append(backup_buttons, export_button);
    adw_preferences_group_set_header_suffix(ADW_PREFERENCES_GROUP(backup), backup_buttons);
    GtkWidget* backup_scroller = gtk_scrolled_window_new();
    gtk_widget_add_css_class(backup_scroller, "card");
    // 72 px is the card's least height, so the backup text has room even while it is empty.
    gtk_widget_set_size_request(backup_scroller, -1, 72);
    GtkWidget* backup_text = label("", "mono caption");
    gtk_label_set_wrap(GTK_LABEL(backup_text), TRUE);
    // Wrapping at any character breaks the long unspaced backup text to the card's width.
    gtk_label_set_wrap_mode(GTK_LABEL(backup_text), PANGO_WRAP_CHAR);
    gtk_label_set_selectable(GTK_LABEL(backup_text), TRUE);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(backup_scroller), backup_text);
    w.backup_label = make<GtkLabel>(backup_text);
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(backup), backup_scroller);
    add_group(backup);

    // Restore
    GtkWidget* restore = adw_preferences_group_new();
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(restore), "Restore");
    adw_preferences_group_set_description(ADW_PREFERENCES_GROUP(restore),
                                          "Paste a gpliv backup to restore the contacts, pins and mail it carries.");
    GtkWidget* restore_scroller = gtk_scrolled_window_new();
    gtk_widget_add_css_class(restore_scroller, "card");
    gtk_widget_set_size_request(restore_scroller, -1, 96);
    // The restore text view is not kept in the widgets: its text reaches the state only through
    // ImportBodyChanged posts on each change.
    GtkWidget* restore_view = wrapping_text_view(true, 8);
    gtk_widget_add_css_class(restore_view, "monospace");
    gtk_accessible_update_property(GTK_ACCESSIBLE(restore_view), GTK_ACCESSIBLE_PROPERTY_LABEL, "Backup text", -1);
    on_buffer_changed(gtk_text_view_get_buffer(GTK_TEXT_VIEW(restore_view)), sender,
                      text_message<Message::ImportBodyChanged>());
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(restore_scroller), restore_view);
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(restore), restore_scroller);
    GtkWidget* restore_button = icon_label_button("document-open-symbolic", "Restore", "");
    gtk_widget_set_halign(restore_button, GTK_ALIGN_END);
    gtk_widget_set_margin_top(restore_button, 6);
    // Restore posts ImportPressed; the text it acts on is the last one posted from the buffer.
    on_click(restore_button, sender, Message::ImportPressed{});
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(restore), restore_button);
    add_group(restore);
    return page;
}

}  // namespace view::pages
