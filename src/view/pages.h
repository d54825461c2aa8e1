// The seven pages of the main stack, built once with the frame. Each
// builder stores the widgets that render changes into the record and wires
// its controls to post their Messages.
#pragma once

#include "widgets.h"

namespace view::pages {

// The detail pane's bounds for a stranger's text: the lines of the title
// and the height of the header lines before they scroll.
inline constexpr int TITLE_LINES = 3;
inline constexpr int HEADERS_MAX_HEIGHT = 120;
// What the detail pane keeps for the head (title, meta line, fields) and
// for the body at the least, in pixels: past these the head scrolls, so
// that the action row below them always has its whole height.
inline constexpr int HEAD_MIN_HEIGHT = 48;
inline constexpr int BODY_MIN_HEIGHT = 80;
// The caption of the header lines' group: they are the sender's words.
inline constexpr const char* SENDER_FIELDS_CAPTION = "Fields written by the sender";
// The header lines' text view: its style class (drawn on the group's own
// background) and the tag over its whole text (no hyphens where a word is
// broken for display; the hanging indent of the lines a value wraps onto).
inline constexpr const char* FIELD_LINES_CLASS = "lumetra-field-lines";
inline constexpr const char* FIELD_LINES_TAG = "lumetra-field-lines";
// Sets the indent of the lines a field wraps onto to the text's scale.
void hang_field_lines(GtkTextView* view);
// A read-only view of a stranger's header fields, one field a line, as the
// detail pane and the reply dialog show them: a value that wraps goes on
// under its field, indented (hang_field_lines), so that no line of it starts
// where the names start and reads as a field of its own. A copy takes the
// lines without the window's isolates and marks (field_lines_copy).
GtkTextView* field_lines_view();
// The child in a vertical scroller as tall as the child up to `max_height`,
// past which it scrolls: it asks no more of the page than that.
GtkWidget* scrolled_up_to(GtkWidget* child, int max_height);
// The compose page's header rows scroll past this height (about four rows).
inline constexpr int COMPOSE_HEADERS_MAX_HEIGHT = 200;
// The tags of the body buffer: line breaks only the view adds (invisible,
// so that copies leave them out), the mark of a cut body, and the whole
// text (no hyphens where a word is broken for display).
inline constexpr const char* BODY_BREAK_TAG = "lumetra-display-break";
inline constexpr const char* BODY_CUT_TAG = "lumetra-cut-mark";
inline constexpr const char* BODY_TEXT_TAG = "lumetra-body-text";
// The detail title's whole text, which the copy button copies, kept on the
// title label (the label may show it shortened).
inline constexpr const char* TITLE_TEXT_KEY = "lumetra-title-text";

// While mail cannot flow yet (Lumetra::missing), the mail and settings
// pages say what it waits for, and their button (SetUpPressed) leads back
// to where that is set up.
struct MissingTexts {
    const char* title;
    const char* text;
    const char* card;  // the "you" card's line
    const char* button;
    const char* child;  // the content pane's child that says so
};
inline constexpr MissingTexts NO_IDENTITY{"No identity yet",
                                          "Create an identity or restore one from a seed to send and fetch mail.",
                                          "no identity yet", "Set up an identity", "no-identity"};
inline constexpr MissingTexts UNBOUND{"No address bound", "Bind a username or recall an address to send and fetch mail.",
                                      "no address bound", "Set up the address", "unbound"};
// None when nothing is missing.
const MissingTexts* missing_texts(Missing missing);

GtkWidget* onboard(const runtime::Sender& sender);
GtkWidget* onboard_created(LumetraWidgets& w, const runtime::Sender& sender);
GtkWidget* onboard_restore(const runtime::Sender& sender);
GtkWidget* signup(LumetraWidgets& w, const runtime::Sender& sender);
// The mail page is the mail split (list above, detail below); it is
// returned as a GtkPaned so the frame can link it with the sidebar split.
GtkPaned* mail(LumetraWidgets& w, const runtime::Sender& sender);
GtkWidget* compose(LumetraWidgets& w, const runtime::Sender& sender);
GtkWidget* settings(LumetraWidgets& w, const runtime::Sender& sender);

// A button with a text label and these style classes.
GtkWidget* plain_button(const char* text, std::initializer_list<const char*> classes = {});
// An icon-only flat circular button, named in the accessibility tree by its
// tooltip.
GtkWidget* icon_button(const char* icon, const char* tooltip);
// The same as a menu button (its popover set by the caller).
GtkWidget* icon_menu_button(const char* icon, const char* tooltip);
// A sidebar list (single selection), named in the accessibility tree.
GtkWidget* sidebar_list(const char* name);

}  // namespace view::pages
