// The window as view::render leaves it: the real widget tree, a model set
// by hand, one render, and then what each part of the window shows. Runs on
// a virtual display (see CMakeLists.txt); the window is presented so that
// the message list lays out its rows.
#include <adwaita.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "compat.h"
#include "crypto.h"
#include "helpers.h"
#include "pages.h"
#include "model.h"
#include "runtime.h"
#include "sizing.h"
#include "store.h"
#include "temp_dir.h"
#include "texts.h"
#include "turn.h"
#include "widgets.h"

namespace {

// The criticals that the toolkit logged (a refused text is one), counted by
// the writer that main installs.
int criticals = 0;

GLogWriterOutput count_criticals(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer data) {
    if (level & G_LOG_LEVEL_CRITICAL) ++criticals;
    return g_log_writer_default(level, fields, n, data);
}

// ---- the main loop -------------------------------------------------------

void pump() {
    while (g_main_context_iteration(nullptr, false)) {
    }
}

// Turns the main loop until the condition holds; false after a minute of a
// quiet machine, which takes a second.
bool pump_until(const std::function<bool()>& done) { return test_wait::turn_until(done, std::chrono::minutes(1)); }

// ---- reading widgets -----------------------------------------------------

std::vector<GtkWidget*> children(GtkWidget* parent) {
    std::vector<GtkWidget*> out;
    for (GtkWidget* c = gtk_widget_get_first_child(parent); c; c = gtk_widget_get_next_sibling(c)) out.push_back(c);
    return out;
}

void descendants(GtkWidget* root, const std::function<bool(GtkWidget*)>& want, std::vector<GtkWidget*>& out) {
    for (GtkWidget* c : children(root)) {
        if (want(c)) out.push_back(c);
        descendants(c, want, out);
    }
}

std::vector<GtkWidget*> find_all(GtkWidget* root, const std::function<bool(GtkWidget*)>& want) {
    std::vector<GtkWidget*> out;
    descendants(root, want, out);
    return out;
}

bool has_class(GtkWidget* w, const char* name) { return gtk_widget_has_css_class(w, name); }
std::string text_of(GtkLabel* label) { return gtk_label_get_text(label); }
std::string markup_of(GtkLabel* label) { return gtk_label_get_label(label); }
std::string buffer(GtkTextBuffer* b) {
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(b, &start, &end);
    char* t = gtk_text_buffer_get_text(b, &start, &end, false);
    std::string s = t;
    g_free(t);
    return s;
}
std::string text_of(GtkTextView* view) { return buffer(gtk_text_view_get_buffer(view)); }
std::string editable(GtkWidget* w) { return gtk_editable_get_text(GTK_EDITABLE(w)); }
std::string visible_child(GtkStack* s) {
    const char* n = gtk_stack_get_visible_child_name(s);
    return n ? n : "";
}
std::string tooltip(GtkWidget* w) {
    const char* t = gtk_widget_get_tooltip_text(w);
    return t ? t : "";
}
// The index of the selected row of a list box, or -1.
int selected_index(GtkListBox* list) {
    GtkListBoxRow* r = gtk_list_box_get_selected_row(list);
    return r ? gtk_list_box_row_get_index(r) : -1;
}

// What a button made by view::icon_label_button (or a plain button) says.
std::string button_label(GtkWidget* button) {
    GtkWidget* child = gtk_button_get_child(GTK_BUTTON(button));
    if (child && ADW_IS_BUTTON_CONTENT(child)) return adw_button_content_get_label(ADW_BUTTON_CONTENT(child));
    const char* l = gtk_button_get_label(GTK_BUTTON(button));
    return l ? l : "";
}
std::string button_icon(GtkWidget* button) {
    GtkWidget* child = gtk_button_get_child(GTK_BUTTON(button));
    if (child && ADW_IS_BUTTON_CONTENT(child)) return adw_button_content_get_icon_name(ADW_BUTTON_CONTENT(child));
    const char* i = gtk_button_get_icon_name(GTK_BUTTON(button));
    return i ? i : "";
}

// The action box as words: a button by its label, a label as "label:" and
// its text (the expanding spacer is "label:").
std::vector<std::string> action_words(GtkWidget* box) {
    std::vector<std::string> out;
    for (GtkWidget* c : children(box)) {
        if (GTK_IS_BUTTON(c))
            out.push_back(button_label(c));
        else if (GTK_IS_LABEL(c))
            out.push_back("label:" + text_of(GTK_LABEL(c)));
        else
            out.push_back(G_OBJECT_TYPE_NAME(c));
    }
    return out;
}
GtkWidget* action_button(GtkWidget* box, const std::string& label) {
    for (GtkWidget* c : children(box))
        if (GTK_IS_BUTTON(c) && button_label(c) == label) return c;
    return nullptr;
}

// A message row's title as markup: an action row's title, or else the
// row's first label that is not a caption.
std::string message_title(GtkWidget* row) {
    if (ADW_IS_PREFERENCES_ROW(row)) return adw_preferences_row_get_title(ADW_PREFERENCES_ROW(row));
    for (GtkWidget* l : find_all(row, [](GtkWidget* w) { return GTK_IS_LABEL(w) && !has_class(w, "caption"); }))
        return gtk_label_get_label(GTK_LABEL(l));
    return "";
}

// The rows of a list box that are AdwActionRows (the pinned servers, the
// contacts).
std::vector<GtkWidget*> action_rows(GtkWidget* root) {
    return find_all(root, [](GtkWidget* w) { return ADW_IS_ACTION_ROW(w); });
}
std::string row_title(GtkWidget* row) { return adw_preferences_row_get_title(ADW_PREFERENCES_ROW(row)); }
std::string row_subtitle(GtkWidget* row) {
    const char* s = adw_action_row_get_subtitle(ADW_ACTION_ROW(row));
    return s ? s : "";
}

// The string made by decoding a PNG's QR code with zbarimg.
std::string decode_qr(const std::string& png) {
    std::string out;
    const std::string command = "zbarimg --quiet --raw '" + png + "' 2>/dev/null";
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// ---- a few fixed values --------------------------------------------------

Key32 key_of(std::uint8_t fill) {
    Key32 k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = std::uint8_t(fill + i);
    return k;
}
std::string id_of(char c) { return std::string(64, c); }

Row row(std::string id, std::string from, std::string subject, std::int64_t at, bool unread) {
    return Row{std::move(id), std::move(from), std::move(subject), at, unread};
}

Contact contact(std::string address, std::uint8_t fill, bool verified, std::optional<bool> accepted) {
    const Key32 k = key_of(fill);
    return Contact{std::move(address), crypto::b32(k), crypto::fingerprint(k), verified, accepted};
}

Snapshot snapshot_with(Who who, std::vector<Contact> contacts = {}, std::vector<Pin> pins = {}) {
    Snapshot s;
    s.who = std::move(who);
    s.contacts = std::move(contacts);
    s.pins = std::move(pins);
    return s;
}

Who own_identity() {
    const Key32 k = key_of(7);
    return Who{"alice@example.org", crypto::b32(k), crypto::fingerprint(k), 2};
}

// ---- the fixture ---------------------------------------------------------

// One window with its widget tree and a model on a fresh store. Everything
// the widgets post is collected in `inputs`.
class Window : public ::testing::Test {
  protected:
    void SetUp() override {
        auto store = Store::open(dir.file("lumetra.db"));
        ASSERT_TRUE(store.has_value());
        model = std::make_unique<Lumetra>(dir.path(), *store);
        model->page = Page::Mail;
        // The Mail page's state: a seed with an address bound to it.
        model->seed = key_of(1);
        model->bound_at_start = "alice@example.org";
        component.start([this](runtime::Input in) { inputs.push_back(std::move(in)); });
        window = view::new_window();
        widgets = std::make_unique<LumetraWidgets>(LumetraWidgets::new_(window, component.sender()));
        gtk_window_present(window);
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
    }

    void TearDown() override {
        if (widgets && widgets->presented_dialog) compat::alert_dialog_close(widgets->presented_dialog->dialog.widget());
        widgets.reset();
        gtk_window_destroy(window);
        pump();
        component.shutdown();
    }

    void render() {
        view::render(*model, *widgets, component.sender());
        pump();
    }

    // The messages posted so far (the results are not expected here).
    std::vector<Message> posted() {
        pump();
        std::vector<Message> out;
        for (auto& in : inputs)
            if (auto* m = std::get_if<Message>(&in)) out.push_back(*m);
        return out;
    }
    // The posted messages as "Name(payload, ...)", texts unquoted.
    std::vector<std::string> posted_texts() {
        std::vector<std::string> out;
        for (auto& m : posted()) out.push_back(said(m));
        return out;
    }
    static std::string said(const Message& m) {
        std::string name = to_string(m);
        name = name.substr(0, name.find('('));
        std::vector<std::string> parts = std::visit(
            [](const auto& v) {
                std::vector<std::string> p;
                if constexpr (requires { v.folder; }) p.push_back(to_string(v.folder));
                if constexpr (requires { v.page; }) p.push_back(to_string(v.page));
                if constexpr (requires { v.index; }) p.push_back(std::to_string(v.index));
                if constexpr (requires { v.id; }) p.push_back(v.id);
                if constexpr (requires { v.text; }) p.push_back(v.text);
                if constexpr (requires { v.address; }) p.push_back(v.address);
                if constexpr (requires { v.key; }) p.push_back(v.key);
                if constexpr (requires { v.server; }) p.push_back(v.server);
                if constexpr (requires { v.copy; }) p.push_back(v.copy ? "true" : "false");
                if constexpr (requires { v.everywhere; }) p.push_back(v.everywhere ? "true" : "false");
                return p;
            },
            m.v);
        if (parts.empty()) return name;
        std::string out = name + "(";
        for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
        return out + ")";
    }
    void forget_posted() {
        pump();
        inputs.clear();
    }

    // The rows that the message list shows, in order, once laid out: the
    // widgets named "{folder}|{id}".
    std::vector<GtkWidget*> message_rows(std::size_t expected) {
        std::vector<GtkWidget*> rows;
        pump_until([&] {
            rows = find_all(GTK_WIDGET(widgets->message_list.get()), [](GtkWidget* w) {
                const std::string name = gtk_widget_get_name(w);
                return name.size() >= 2 && name[1] == '|';
            });
            return rows.size() >= expected;
        });
        return rows;
    }

    // The visible one of the sidebar's four count labels, as text ("" when hidden).
    std::string count(int folder) {
        GtkLabel* l = widgets->count_labels[folder];
        return gtk_widget_get_visible(GTK_WIDGET(l)) ? text_of(l) : "";
    }

    std::string note() { return text_of(widgets->note_label); }

    // Turns the main loop until the window (or the given one, a dialog) has
    // painted a frame.
    void painted(GtkWidget* toplevel = nullptr) {
        if (!toplevel) toplevel = GTK_WIDGET(window);
        GdkFrameClock* clock = gtk_widget_get_frame_clock(toplevel);
        ASSERT_NE(clock, nullptr);
        bool done = false;
        const gulong handler =
            g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](bool* d) { *d = true; }), &done);
        gtk_widget_queue_draw(toplevel);
        EXPECT_TRUE(pump_until([&] { return done; }));
        g_signal_handler_disconnect(clock, handler);
    }

    TempDir dir{"lumetra-render"};
    std::unique_ptr<Lumetra> model;
    runtime::Component component;
    std::vector<runtime::Input> inputs;
    GtkWindow* window = nullptr;
    std::unique_ptr<LumetraWidgets> widgets;
};

// ---- pages and the sidebar -----------------------------------------------

TEST_F(Window, BeforeTheFirstRenderTheTreeIsInItsConstructionState) {
    auto shown = [](GtkWidget* w) { return gtk_widget_get_visible(w); };
    EXPECT_EQ(visible_child(widgets->main_stack), "mail");
    EXPECT_EQ(visible_child(widgets->list_stack), "list");
    EXPECT_EQ(visible_child(widgets->content_stack), "detail");
    EXPECT_FALSE(shown(GTK_WIDGET(widgets->drafts_row.get())));
    for (auto& l : widgets->count_labels) EXPECT_FALSE(shown(GTK_WIDGET(l.get())));
    for (GtkWidget* w : {GTK_WIDGET(widgets->signup_offer_list.get()), GTK_WIDGET(widgets->signup_back.get()),
                         GTK_WIDGET(widgets->offer_group.get()), GTK_WIDGET(widgets->copy_button.get()),
                         GTK_WIDGET(widgets->qr_button.get()), GTK_WIDGET(widgets->detail_headers.get()),
                         GTK_WIDGET(widgets->spinner.get()), GTK_WIDGET(widgets->cancel_button.get())})
        EXPECT_FALSE(shown(w)) << G_OBJECT_TYPE_NAME(w);
    EXPECT_EQ(note(), "");
    EXPECT_EQ(text_of(widgets->own_address), "");
    EXPECT_EQ(compat::spin_row_value(widgets->timeout_row), 1.0) << "the spin row starts at its lowest value";
    EXPECT_FALSE(widgets->presented_dialog.has_value());
    EXPECT_TRUE(widgets->pin_rows.empty());
}

TEST_F(Window, SidebarHasItsWidthOnAPageShownBeforeTheMailPage) {
    // A window that opens on the onboarding page: the mail page's list pane,
    // whose height the sidebar's width follows, is never laid out there, yet
    // the sidebar must not stay folded.
    GtkWindow* fresh = view::new_window();
    LumetraWidgets fresh_widgets = LumetraWidgets::new_(fresh, component.sender());
    model->page = Page::Onboard;
    view::render(*model, fresh_widgets, component.sender());
    gtk_window_present(fresh);
    GtkWidget* outer = gtk_window_get_child(fresh);
    ASSERT_TRUE(GTK_IS_PANED(outer));
    EXPECT_TRUE(pump_until([&] { return gtk_paned_get_position(GTK_PANED(outer)) > 100; }))
        << "the sidebar is folded to " << gtk_paned_get_position(GTK_PANED(outer)) << " px";
    EXPECT_EQ(gtk_widget_get_height(GTK_WIDGET(fresh_widgets.list_stack.get())), 0) << "the mail page was never shown";
    gtk_window_destroy(fresh);
    pump();
}

TEST_F(Window, SidebarTakesTheSettledHeightOfTheListPane) {
    GtkPaned* outer = GTK_PANED(gtk_window_get_child(window));
    GtkPaned* sidebar = GTK_PANED(gtk_paned_get_start_child(outer));
    GtkStack* pane = widgets->list_stack;
    GtkPaned* mail = GTK_PANED(gtk_widget_get_parent(GTK_WIDGET(pane)));
    auto height = [&] { return gtk_widget_get_height(GTK_WIDGET(pane)); };
    // At start the list pane first has its own small height; the link then
    // gives it the sidebar split's position, and the sidebar's width follows.
    ASSERT_TRUE(pump_until([&] {
        return height() > 100 && gtk_paned_get_position(mail) == height() &&
               gtk_paned_get_position(sidebar) == height() && gtk_paned_get_position(outer) == height();
    })) << "outer split at " << gtk_paned_get_position(outer) << ", list pane " << height()
        << " px high, mail split at " << gtk_paned_get_position(mail) << ", sidebar split at "
        << gtk_paned_get_position(sidebar);

    // A split moved and not yet laid out: the pane still reports its old
    // height, which is not taken; the new one is, once it has read the same
    // twice, with the window's height unchanged throughout.
    const int before = height(), after = before + 40;
    auto read = [&] { return view::read_layout(window, pane, mail, sidebar, true); };
    view::PaneSizing sizing(40);
    gtk_paned_set_position(mail, after);
    const view::LayoutReading stale = read();
    EXPECT_EQ(stale.pane_height, before);
    EXPECT_FALSE(stale.laid_out);
    EXPECT_FALSE(sizing.take(stale));
    EXPECT_FALSE(sizing.take(read())) << "read again before any layout";
    painted();
    ASSERT_EQ(height(), after);
    EXPECT_FALSE(sizing.take(read())) << "the first reading of the new height";
    EXPECT_EQ(sizing.take(read()), after);
}

// Readings as a starved start gives them, tick by tick, and the width the
// sidebar takes from each (0: none yet).
TEST(PaneSizing, TakesTheListPanesHeightOnlyOnceTheLayoutHasSettled) {
    struct Step {
        view::LayoutReading reading;
        int sized;
    };
    constexpr int patience = 40;
    const view::LayoutReading hidden{}, unsized{true, 0, 0, false};
    const view::LayoutReading first{true, 630, 54, true};  // the pane at its own least height
    const view::LayoutReading waiting{true, 630, 54, false};  // a position set, not yet laid out
    const view::LayoutReading real{true, 630, 268, true};
    const struct {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"the link's cross-set waits, then is laid out a tick later",
         {{hidden, 0}, {unsized, 0}, {first, 0}, {waiting, 0}, {waiting, 0}, {real, 0}, {real, 268}}},
        {"a small height read twice while its split says otherwise",
         {{unsized, 0}, {waiting, 0}, {waiting, 0}, {waiting, 0}, {real, 0}, {real, 268}}},
        {"the same pane height across a change of the window's height",
         {{{true, 400, 268, true}, 0}, {real, 0}, {real, 268}}},
        {"a window hidden between two readings",
         {{real, 0}, {hidden, 0}, {real, 0}, {real, 268}}},
        {"a settled small pane is taken as it is", {{first, 0}, {first, 54}}},
    };
    for (const auto& c : cases) {
        view::PaneSizing sizing(patience);
        for (std::size_t i = 0; i < c.steps.size(); ++i)
            EXPECT_EQ(sizing.take(c.steps[i].reading).value_or(0), c.steps[i].sized) << c.what << ", reading " << i;
    }

    // A layout that never reads as laid out still leaves the sidebar a width,
    // from the last reading with a height; readings without one wait.
    view::PaneSizing sizing(patience);
    for (int i = 0; i < 2 * patience; ++i) EXPECT_FALSE(sizing.take(unsized)) << i;
    for (int i = 1; i < patience; ++i) EXPECT_FALSE(sizing.take(i % 2 ? waiting : view::LayoutReading{true, 630, 200, false})) << i;
    EXPECT_EQ(sizing.take(waiting), 54);
}

TEST_F(Window, PageFollowsModelAndComposeWinsOverAnyPage) {
    struct Case {
        Page page;
        OnboardStage stage;
        bool compose;
        const char* shown;
        int folder_selected;    // index in the folder list, -1 none
        int settings_selected;  // index in the settings list, -1 none
    };
    const Case cases[] = {
        {Page::Onboard, OnboardStage::Start, false, "onboard", -1, -1},
        {Page::Onboard, OnboardStage::Created, false, "onboard-created", -1, -1},
        {Page::Onboard, OnboardStage::Restore, false, "onboard-restore", -1, -1},
        {Page::Signup, OnboardStage::Start, false, "signup", -1, -1},
        {Page::Mail, OnboardStage::Start, false, "mail", 2, -1},
        {Page::Settings, OnboardStage::Start, false, "settings", -1, 0},
        {Page::Settings, OnboardStage::Start, true, "compose", -1, 0},
        {Page::Onboard, OnboardStage::Created, true, "compose", -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        model->page = c.page;
        model->onboard.stage = c.stage;
        model->folder = Folder::Sent;
        model->compose = c.compose ? std::optional<Compose>(Compose{}) : std::nullopt;
        render();
        EXPECT_EQ(visible_child(widgets->main_stack), c.shown);
        EXPECT_EQ(selected_index(widgets->folder_list), c.folder_selected);
        EXPECT_EQ(selected_index(widgets->settings_list), c.settings_selected);
    }
}

TEST_F(Window, CountersShowUnreadRowsAndDrafts) {
    model->lists[0] = {row(id_of('a'), "x", "s", 1, true), row(id_of('b'), "x", "s", 2, false),
                       row(id_of('c'), "x", "s", 3, true)};
    model->lists[1] = {row(id_of('d'), "x", "s", 1, false)};
    model->lists[2] = {row(id_of('e'), "x", "s", 1, true)};
    render();
    EXPECT_EQ(count(0), "2");
    EXPECT_EQ(count(1), "") << "no unread request: the count hides";
    EXPECT_EQ(count(2), "") << "Sent never shows a count";
    EXPECT_EQ(count(3), "");
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(widgets->drafts_row.get())));

    model->drafts = {ops::Draft{"0123456789abcdef", "bob@example.org", "later", "", {}, {}, 5}};
    render();
    EXPECT_EQ(count(3), "1");
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(widgets->drafts_row.get())));

    // Opening the last draft takes it out: row and count go.
    model->drafts.clear();
    render();
    EXPECT_EQ(count(3), "");
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(widgets->drafts_row.get())));
}

TEST_F(Window, OwnAddressGoesToSubtitleAndSidebar) {
    model->bound_at_start.reset();
    render();
    EXPECT_STREQ(adw_window_title_get_subtitle(widgets->window_title), "");
    EXPECT_EQ(text_of(widgets->own_address), "no address bound");
    model->snapshot = snapshot_with(own_identity());
    render();
    EXPECT_STREQ(adw_window_title_get_subtitle(widgets->window_title), "alice@example.org");
    EXPECT_EQ(text_of(widgets->own_address), "alice@example.org");
}

// ---- the message list ----------------------------------------------------

TEST_F(Window, EmptyFolderShowsItsStatusPage) {
    struct Case {
        Folder folder;
        const char *icon, *title, *description;
        bool fetch_button;
    };
    const Case cases[] = {
        {Folder::Inbox, "mail-read-symbolic", "Inbox is empty", "Fetch to check the mailbox.", true},
        {Folder::Requests, "contact-new-symbolic", "No requests",
         "Mail from senders you have not accepted yet arrives here.", false},
        {Folder::Sent, "mail-send-symbolic", "Nothing sent yet", "Messages you send keep a sealed copy here.", false},
        {Folder::Drafts, "document-edit-symbolic", "No drafts", "A compose closed from the sidebar is kept here.",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        model->folder = c.folder;
        render();
        EXPECT_EQ(visible_child(widgets->list_stack), "empty");
        EXPECT_STREQ(adw_status_page_get_icon_name(widgets->status_page), c.icon);
        EXPECT_STREQ(adw_status_page_get_title(widgets->status_page), c.title);
        EXPECT_STREQ(adw_status_page_get_description(widgets->status_page), c.description);
        EXPECT_EQ(gtk_widget_get_visible(GTK_WIDGET(widgets->status_fetch_button.get())), c.fetch_button);
    }
}

TEST_F(Window, MessageRowsShowEscapedSubjectsCutSendersAndUtcTimes) {
    const std::string from24 = "abcdefghijklmnopqrstuvwx";   // 24 characters: whole
    std::string from25, from25_cut;  // 25 characters, 50 bytes: cut to 23 and "…"
    for (int i = 0; i < 25; ++i) from25 += "é";
    // Isolated after a mark of the row's direction; the ellipsis is the row's own.
    from25_cut = "\u200E\u2068" + from25.substr(0, 46) + "\u2069…";
    model->lists[0] = {
        row(id_of('a'), from24, "a < b & c", 0, true),
        row(id_of('b'), from25, "", -1, false),
        row(id_of('c'), "carol@example.org", "third", 1700000000, true),
    };
    render();
    EXPECT_EQ(visible_child(widgets->list_stack), "list");
    const auto rows = message_rows(3);
    ASSERT_EQ(rows.size(), 3u);

    struct Want {
        std::string name, title, from, time, icon;
        bool dim;
    };
    const Want want[] = {
        {"0|" + id_of('a'), "<b>\u200E\u2068a &lt; b &amp; c\u2069</b>", "\u200E\u2068" + from24 + "\u2069",
         "1970-01-01 00:00", "mail-unread-symbolic", false},
        {"0|" + id_of('b'), "\u200E\u2068(no subject)\u2069", from25_cut, "unknown date", "mail-read-symbolic",
         true},
        {"0|" + id_of('c'), "<b>\u200E\u2068third\u2069</b>", "\u200E\u2068carol@example.org\u2069",
         "2023-11-14 22:13", "mail-unread-symbolic", false},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        GtkWidget* r = rows[i];
        EXPECT_EQ(gtk_widget_get_name(r), want[i].name);
        EXPECT_EQ(message_title(r), want[i].title);
        EXPECT_EQ(has_class(r, "dim-label"), want[i].dim);
        std::string from, time;
        for (GtkWidget* l : find_all(r, [](GtkWidget* w) { return GTK_IS_LABEL(w) && has_class(w, "caption"); }))
            (has_class(l, "numeric") ? time : from) = text_of(GTK_LABEL(l));
        EXPECT_EQ(from, want[i].from);
        EXPECT_EQ(time, want[i].time);
        bool icon_found = false;
        for (GtkWidget* img : find_all(r, [](GtkWidget* w) { return GTK_IS_IMAGE(w); })) {
            const char* icon = gtk_image_get_icon_name(GTK_IMAGE(img));
            if (icon && want[i].icon == icon) icon_found = true;
        }
        EXPECT_TRUE(icon_found) << want[i].icon;
    }

    // Activating a row opens its message.
    forget_posted();
    g_signal_emit_by_name(widgets->message_list.get(), "activate", 2u);
    EXPECT_EQ(posted_texts(), (std::vector<std::string>{"MessageSelected(Inbox, " + id_of('c') + ")"}));
}

// A draft whose earlier send may have reached its recipient carries the
// caution in its row, for the eye and for the accessibility tree alike.
TEST_F(Window, DraftThatMayHaveBeenDeliveredIsMarkedInItsRow) {
    model->folder = Folder::Drafts;
    ops::Draft plain{"0123456789abcdef", "bob@example.org", "plain", "", {}, {}, 5};
    ops::Draft unsure{"fedcba9876543210", "bob@example.org", "unsure", "", {}, {}, 6};
    unsure.maybe_delivered = true;
    model->drafts = {plain, unsure};
    render();
    auto rows = message_rows(2);
    ASSERT_EQ(rows.size(), 2u);
    for (GtkWidget* r : rows) {
        const bool marked = std::string(gtk_widget_get_name(r)).ends_with(unsure.id);
        SCOPED_TRACE(gtk_widget_get_name(r));
        bool warning = false;
        for (GtkWidget* img : find_all(r, [](GtkWidget* w) { return GTK_IS_IMAGE(w); })) {
            const char* icon = gtk_image_get_icon_name(GTK_IMAGE(img));
            if (icon && std::string_view(icon) == "dialog-warning-symbolic") warning = true;
        }
        EXPECT_EQ(warning, marked);
        const char* want = marked ? "unsure (may already have been delivered)" : "plain";
        char* wrong = gtk_test_accessible_check_property(GTK_ACCESSIBLE(r), GTK_ACCESSIBLE_PROPERTY_LABEL, want);
        EXPECT_EQ(wrong, nullptr) << wrong;
        g_free(wrong);
    }
}

TEST_F(Window, OpenedMessageRowIsSelectedOnlyInItsFolder) {
    model->lists[0] = {row(id_of('a'), "x", "one", 1, false), row(id_of('b'), "x", "two", 2, false)};
    OpenedMsg m;
    m.id = id_of('b');
    model->opened = std::make_pair(Folder::Inbox, m);
    render();
    auto rows = message_rows(2);
    ASSERT_EQ(rows.size(), 2u);
    auto* selection = gtk_list_view_get_model(widgets->message_list);
    EXPECT_FALSE(gtk_selection_model_is_selected(selection, 0));
    EXPECT_TRUE(gtk_selection_model_is_selected(selection, 1));

    model->opened->first = Folder::Requests;  // same id, other folder
    render();
    EXPECT_FALSE(gtk_selection_model_is_selected(selection, 0));
    EXPECT_FALSE(gtk_selection_model_is_selected(selection, 1));
}

// Layout runs once a frame of the window's frame clock, and some of it takes
// a few frames (a list view measuring the rows it scrolled to, a scroll
// animation). Turns the main loop until `state` has read the same after three
// frames in a row: counting frames, not time, holds however slowly a loaded
// machine draws them. False when it still changes after a thousand frames (a
// layout that never settles) or when frames stop coming for two minutes.
bool settle(GtkWidget* widget, const std::function<std::vector<double>()>& state) {
    constexpr guint64 MOST_FRAMES = 1000;
    guint64 frames = 0;
    const guint tick = gtk_widget_add_tick_callback(
        widget,
        [](GtkWidget*, GdkFrameClock*, gpointer counter) -> gboolean {
            ++*static_cast<guint64*>(counter);
            return G_SOURCE_CONTINUE;
        },
        &frames, nullptr);
    std::vector<double> last = state();
    int unchanged = 0;
    guint64 seen = frames;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (unchanged < 3 && frames < MOST_FRAMES && std::chrono::steady_clock::now() < give_up) {
        if (!g_main_context_iteration(nullptr, false)) g_usleep(1000);
        if (frames == seen) continue;
        seen = frames;
        give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        std::vector<double> now = state();
        unchanged = now == last ? unchanged + 1 : 0;
        last = std::move(now);
    }
    gtk_widget_remove_tick_callback(widget, tick);
    return unchanged >= 3;
}

std::vector<double> scroll_state(GtkAdjustment* a) {
    return {gtk_adjustment_get_value(a), gtk_adjustment_get_upper(a), gtk_adjustment_get_page_size(a)};
}

// The topmost row of a list that shows in its view, by name, with where it
// begins in the view's coordinates ("" when no row shows).
std::pair<std::string, double> top_row_in_view(GtkWidget* list, GtkWidget* view,
                                               const std::function<bool(GtkWidget*)>& is_row) {
    std::pair<std::string, double> top{"", 0};
    for (GtkWidget* row : find_all(list, is_row)) {
        graphene_rect_t box;
        if (!gtk_widget_get_mapped(row) || !gtk_widget_compute_bounds(row, view, &box)) continue;
        if (box.origin.y + box.size.height > 0 && (top.first.empty() || box.origin.y < top.second))
            top = {gtk_widget_get_name(row), box.origin.y};
    }
    return top;
}

TEST_F(Window, NewMessageRowsNeverMoveTheListsScrollPosition) {
    // A long inbox, scrolled down; a fetch tick then adds a row and the next
    // renders must leave the view where the user put it.
    for (int i = 0; i < 300; ++i)
        model->lists[0].push_back(row(fmt::format("{:064x}", i + 1), "x", fmt::format("m{}", i), i, false));
    render();
    GtkWidget* list = GTK_WIDGET(widgets->message_list.get());
    GtkAdjustment* messages = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(widgets->message_list.get()));
    auto scroll = [&] { return scroll_state(messages); };
    auto is_message_row = [](GtkWidget* w) {
        const std::string name = gtk_widget_get_name(w);
        return name.size() >= 2 && name[1] == '|';
    };
    ASSERT_TRUE(settle(list, scroll));
    ASSERT_GT(gtk_adjustment_get_upper(messages) - gtk_adjustment_get_page_size(messages), 1000);
    gtk_adjustment_set_value(messages, 1000);
    ASSERT_TRUE(settle(list, scroll));
    // The list view keeps the row it was scrolled to and corrects the value
    // once it has measured the rows around it: what the user sees is that row.
    const double scrolled = gtk_adjustment_get_value(messages);
    const auto top = top_row_in_view(list, list, is_message_row);
    ASSERT_GT(scrolled, 0);
    ASSERT_NE(top.first, "");

    model->lists[0].push_back(row(fmt::format("{:064x}", 999), "x", "new", 999, true));
    render();
    render();
    ASSERT_TRUE(settle(list, scroll));
    EXPECT_EQ(gtk_adjustment_get_value(messages), scrolled);
    EXPECT_EQ(top_row_in_view(list, list, is_message_row), top);
}

TEST_F(Window, NewContactsNeverMoveTheContactsScrollPositionOrFocus) {
    std::vector<Contact> people;
    for (int i = 0; i < 60; ++i) people.push_back(contact(fmt::format("p{:02}@example.org", i), std::uint8_t(i), true, true));
    model->snapshot = snapshot_with(own_identity(), people);
    render();
    GtkWidget* list = GTK_WIDGET(widgets->contacts_list.get());
    GtkWidget* scroller = gtk_widget_get_ancestor(list, GTK_TYPE_SCROLLED_WINDOW);
    ASSERT_NE(scroller, nullptr);
    GtkAdjustment* contacts = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
    auto scroll = [&] { return scroll_state(contacts); };
    auto is_contact_row = [](GtkWidget* w) { return GTK_IS_LIST_BOX_ROW(w); };
    ASSERT_TRUE(settle(list, scroll));
    ASSERT_GT(gtk_adjustment_get_upper(contacts) - gtk_adjustment_get_page_size(contacts), 200);
    gtk_adjustment_set_value(contacts, 200);
    ASSERT_TRUE(settle(list, scroll));
    ASSERT_EQ(gtk_adjustment_get_value(contacts), 200);
    // Focus the first contact row wholly in view, as a user who clicked it.
    GtkListBoxRow* focused_contact = nullptr;
    for (int i = 0; GtkListBoxRow* r = gtk_list_box_get_row_at_index(widgets->contacts_list, i); ++i) {
        double x = 0, y = 0;
        gtk_widget_translate_coordinates(GTK_WIDGET(r), list, 0, 0, &x, &y);
        if (y >= 200) {
            focused_contact = r;
            break;
        }
    }
    ASSERT_NE(focused_contact, nullptr);
    const std::string focused_name = gtk_widget_get_name(GTK_WIDGET(focused_contact));
    gtk_widget_grab_focus(GTK_WIDGET(focused_contact));
    ASSERT_TRUE(settle(list, scroll));
    ASSERT_EQ(gtk_adjustment_get_value(contacts), 200) << "focusing a row in view does not scroll";
    const auto top = top_row_in_view(list, scroller, is_contact_row);
    ASSERT_NE(top.first, "");

    // A refresh brings one more contact: the list is rebuilt.
    model->snapshot->contacts.push_back(contact("zz@example.org", 99, false, std::nullopt));
    render();
    render();
    ASSERT_TRUE(settle(list, scroll));
    EXPECT_EQ(gtk_adjustment_get_value(contacts), 200);
    EXPECT_EQ(top_row_in_view(list, scroller, is_contact_row), top);
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window));
    ASSERT_NE(focus, nullptr);
    GtkWidget* focus_row = gtk_widget_get_ancestor(focus, GTK_TYPE_LIST_BOX_ROW);
    ASSERT_NE(focus_row, nullptr) << "the focus stays on a contact row";
    EXPECT_EQ(gtk_widget_get_name(focus_row), focused_name);
}

// ---- the detail pane -----------------------------------------------------

OpenedMsg sample_message() {
    OpenedMsg m;
    m.id = "0123456789abcdef" + std::string(48, '0');
    m.counterpart = "bob@example.org";
    m.subject = "";
    m.body = "hello\nthere";
    m.key = crypto::b32(key_of(9));
    m.headers = {{"X-Mood", "sunny"}, {"X-Tag", "a<b"}};
    m.reply_to = "pliv://bob@example.org/" + m.key;
    m.at = 0;
    m.kept = true;
    return m;
}

TEST_F(Window, MessageDetailShowsMetaHeadersBodyAndButtonsPerFolder) {
    struct Case {
        Folder folder;
        bool reply_to;
        std::vector<std::string> actions;
        std::string meta_start;
    };
    const Case cases[] = {
        {Folder::Inbox, true, {"Reply", "label:", "Delete"}, "from \u2068bob@example.org\u2069"},
        {Folder::Requests, true, {"Reply", "Accept", "Block", "label:", "Delete"}, "from \u2068bob@example.org\u2069"},
        {Folder::Requests,
         false,
         {"Reply", "label:no reply address: cannot accept or block", "label:", "Delete"},
         "from \u2068bob@example.org\u2069"},
        {Folder::Sent, true, {"Reply", "label:", "Delete"}, "to \u2068bob@example.org\u2069"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.meta_start + (c.reply_to ? " with reply-to" : " without reply-to"));
        OpenedMsg m = sample_message();
        if (!c.reply_to) m.reply_to.reset();
        model->folder = c.folder;
        model->opened = std::make_pair(c.folder, m);
        render();
        EXPECT_EQ(visible_child(widgets->content_stack), "detail");
        EXPECT_EQ(text_of(widgets->detail_title), "(no subject)");
        EXPECT_EQ(text_of(widgets->detail_meta),
                  c.meta_start + " · 1970-01-01 00:00 UTC · id 01234567… · a server copy still exists");
        EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(widgets->detail_headers.get())));
        EXPECT_EQ(text_of(widgets->detail_headers), "X-Mood: \u2068sunny\u2069\nX-Tag: \u2068a<b\u2069");
        EXPECT_EQ(buffer(widgets->body_buffer), "hello\nthere");
        EXPECT_FALSE(has_class(GTK_WIDGET(widgets->body_view.get()), "monospace"));
        EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(widgets->qr_button.get())));
        EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(widgets->copy_button.get())));
        EXPECT_EQ(action_words(GTK_WIDGET(widgets->action_box.get())), c.actions);
    }
}

TEST_F(Window, DetailButtonsPostTheirMessagesOnEveryClick) {
    model->folder = Folder::Requests;
    model->opened = std::make_pair(Folder::Requests, sample_message());
    render();
    forget_posted();  // the first render writes the timeout, which posts it
    GtkWidget* box = GTK_WIDGET(widgets->action_box.get());
    for (const char* label : {"Reply", "Accept", "Block", "Delete", "Delete"}) {
        GtkWidget* b = action_button(box, label);
        ASSERT_NE(b, nullptr) << label;
        g_signal_emit_by_name(b, "clicked");
    }
    EXPECT_EQ(posted_texts(), (std::vector<std::string>{"ReplyPressed", "AcceptPressed", "BlockPressed",
                                                        "DeletePressed", "DeletePressed"}));
}

TEST_F(Window, MetaLinksTheCounterpartOnlyWhenItIsAKnownContact) {
    OpenedMsg m = sample_message();
    m.headers.clear();
    m.kept = false;
    m.subject = "Hi";
    model->opened = std::make_pair(Folder::Inbox, m);
    model->snapshot = snapshot_with(own_identity(), {contact("bob@example.org", 9, true, std::nullopt)});
    render();
    EXPECT_EQ(text_of(widgets->detail_title), "Hi");
    EXPECT_EQ(markup_of(widgets->detail_meta),
              "from <a href='bob@example.org'>\u2068bob@example.org\u2069</a> · 1970-01-01 00:00 UTC · id 01234567…");
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(widgets->detail_headers.get())))
        << "no header pairs: the header label hides";

    // Activating the link selects the contact.
    forget_posted();
    gboolean handled = false;
    g_signal_emit_by_name(widgets->detail_meta.get(), "activate-link", "bob@example.org", &handled);
    EXPECT_TRUE(handled);
    EXPECT_EQ(posted_texts(), (std::vector<std::string>{"ContactSelected(bob@example.org)"}));

    m.counterpart = "bobby@example.org";
    model->opened = std::make_pair(Folder::Inbox, m);
    render();
    EXPECT_EQ(markup_of(widgets->detail_meta), "from \u2068bobby@example.org\u2069 · 1970-01-01 00:00 UTC · id 01234567…");
}

TEST_F(Window, ContactStatusWordsAndButtons) {
    struct Case {
        bool verified;
        std::optional<bool> accepted;
        const char* word;
        std::vector<std::string> actions;
        const char* posts;
    };
    const Case cases[] = {
        {false, std::nullopt, "trust on first use", {"Write", "label:", "Accept"}, "ContactAccept"},
        {true, std::nullopt, "verified", {"Write", "label:", "Accept"}, "ContactAccept"},
        {true, true, "accepted", {"Write", "label:", "Block"}, "ContactBlock"},
        {false, false, "blocked", {"Write", "label:", "Unblock"}, "ContactUnblock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        const Contact bob = contact("bob@example.org", 9, c.verified, c.accepted);
        model->snapshot =
            snapshot_with(own_identity(), {contact("amy@example.org", 3, true, true), bob});
        model->selected_contact = "bob@example.org";
        model->opened = std::make_pair(Folder::Inbox, sample_message());  // a contact goes first
        render();
        EXPECT_EQ(visible_child(widgets->content_stack), "detail");
        EXPECT_EQ(text_of(widgets->detail_title), "bob@example.org");
        EXPECT_EQ(text_of(widgets->detail_meta), c.word);
        EXPECT_EQ(buffer(widgets->body_buffer), "key           " + bob.key + "\nfingerprint   " + bob.fingerprint +
                                                    "\npliv://bob@example.org/" + bob.key);
        EXPECT_TRUE(has_class(GTK_WIDGET(widgets->body_view.get()), "monospace"));
        EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(widgets->qr_button.get())));
        EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(widgets->copy_button.get())));
        EXPECT_EQ(action_words(GTK_WIDGET(widgets->action_box.get())), c.actions);

        // The contacts list: one row per contact, the status word as subtitle,
        // the selected contact's row selected.
        const auto rows = action_rows(GTK_WIDGET(widgets->contacts_list.get()));
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(row_title(rows[1]), "\u2068bob@example.org\u2069");
        EXPECT_EQ(row_subtitle(rows[1]), c.word);
        EXPECT_EQ(row_subtitle(rows[0]), "accepted");
        EXPECT_EQ(gtk_widget_get_name(rows[1]), std::string("bob@example.org"));
        EXPECT_EQ(selected_index(widgets->contacts_list), 1);

        forget_posted();
        g_signal_emit_by_name(action_button(GTK_WIDGET(widgets->action_box.get()), "Write"), "clicked");
        g_signal_emit_by_name(action_button(GTK_WIDGET(widgets->action_box.get()), c.actions.back()), "clicked");
        const auto texts = posted_texts();
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(texts[0], "ContactWrite(bob@example.org)");
        EXPECT_EQ(texts[1].rfind(c.posts, 0), 0u) << texts[1];
        EXPECT_NE(texts[1].find("bob@example.org"), std::string::npos) << texts[1];
        if (std::string(c.posts) == "ContactAccept") {
            EXPECT_NE(texts[1].find(bob.key), std::string::npos);
        }
    }
}

TEST_F(Window, ContactsListWithoutContactsAndWithoutSnapshot) {
    render();
    EXPECT_EQ(children(GTK_WIDGET(widgets->contacts_list.get())).size(), 0u);
    model->snapshot = snapshot_with(own_identity());
    render();
    const auto rows = children(GTK_WIDGET(widgets->contacts_list.get()));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(gtk_list_box_row_get_activatable(GTK_LIST_BOX_ROW(rows[0])));
    const auto labels = find_all(rows[0], [](GtkWidget* w) { return GTK_IS_LABEL(w); });
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_EQ(text_of(GTK_LABEL(labels[0])), "no contacts");
}

TEST_F(Window, OwnIdentityGoesFirstAndItsQrCodeReadsBackAsTheAddress) {
    const Who who = own_identity();
    model->opened = std::make_pair(Folder::Inbox, sample_message());
    model->own_selected = true;

    // Without a snapshot the same model shows the message.
    render();
    EXPECT_EQ(text_of(widgets->detail_title), "(no subject)");

    model->snapshot = snapshot_with(who);
    render();
    EXPECT_EQ(text_of(widgets->detail_title), "alice@example.org");
    EXPECT_EQ(text_of(widgets->detail_meta), "you · rotation 2");
    EXPECT_TRUE(has_class(GTK_WIDGET(widgets->body_view.get()), "monospace"));
    const std::string uri = "pliv://alice@example.org/" + who.key;
    EXPECT_EQ(buffer(widgets->body_buffer), "key           " + who.key + "\nfingerprint   " + who.fingerprint + "\n" + uri);
    EXPECT_TRUE(action_words(GTK_WIDGET(widgets->action_box.get())).empty());
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(widgets->qr_button.get())));

    // A 77-byte text: version 5 at level M, 4 pixels a module, 180 pixels.
    ASSERT_EQ(uri.size(), 77u);
    GdkPaintable* paintable = gtk_image_get_paintable(widgets->qr_image);
    ASSERT_TRUE(paintable && GDK_IS_TEXTURE(paintable));
    GdkTexture* texture = GDK_TEXTURE(paintable);
    EXPECT_EQ(gdk_texture_get_width(texture), 180);
    EXPECT_EQ(gdk_texture_get_height(texture), 180);
    const std::string png = dir.file("qr.png");
    ASSERT_TRUE(gdk_texture_save_to_png(texture, png.c_str()));
    EXPECT_EQ(decode_qr(png), uri);

    // The quiet zone (4 modules of 4 pixels) is white and opaque all round.
    std::vector<guchar> px(180 * 180 * 4);
    gdk_texture_download(texture, px.data(), 180 * 4);  // B8G8R8A8 premultiplied: white is white
    for (int y = 0; y < 180; ++y)
        for (int x = 0; x < 180; ++x)
            if (x < 16 || y < 16 || x >= 164 || y >= 164) {
                for (int ch = 0; ch < 4; ++ch) ASSERT_EQ(px[(y * 180 + x) * 4 + ch], 255) << x << "," << y;
            }
}

TEST_F(Window, NothingSelectedShowsTheEmptyDetail) {
    model->opened = std::make_pair(Folder::Inbox, sample_message());
    render();
    model->opened.reset();
    model->selected_contact = "nobody@example.org";  // not in any snapshot
    render();
    EXPECT_EQ(visible_child(widgets->content_stack), "empty");
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(widgets->qr_button.get())));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(widgets->copy_button.get())));
    EXPECT_TRUE(action_words(GTK_WIDGET(widgets->action_box.get())).empty());
}

// Every text the window shows under root: labels, text views, entries, and
// the whole title that the copy button copies.
std::vector<std::string> texts_under(GtkWidget* root) {
    std::vector<std::string> out;
    for (GtkWidget* w : find_all(root, [](GtkWidget*) { return true; })) {
        if (GTK_IS_LABEL(w)) out.push_back(text_of(GTK_LABEL(w)));
        if (GTK_IS_TEXT_VIEW(w)) out.push_back(buffer(gtk_text_view_get_buffer(GTK_TEXT_VIEW(w))));
        if (GTK_IS_EDITABLE(w)) out.push_back(editable(w));
        if (const auto* whole = static_cast<const char*>(g_object_get_data(G_OBJECT(w), view::pages::TITLE_TEXT_KEY)))
            out.push_back(whole);
    }
    return out;
}

// Without a seed, and with one but no address bound to it, the mail page
// (whatever its detail pane was asked for) and the settings page say which
// is missing and lead back to where it is set up; no own address is made
// up, from a key or otherwise.
TEST_F(Window, WithoutABoundAddressThePagesLeadBackToSignupAndShowNoAddress) {
    struct Case {
        bool seed;
        const char *child, *title, *text, *card, *button;
    };
    // No seed first: a seed, once held, stays for the run.
    const Case cases[] = {
        {false, "no-identity", "No identity yet", "Create an identity or restore one from a seed to send and fetch mail.",
         "no identity yet", "Set up an identity"},
        {true, "unbound", "No address bound", "Bind a username or recall an address to send and fetch mail.",
         "no address bound", "Set up the address"},
    };
    const Key32 k = key_of(9);
    GtkWidget* groups[] = {GTK_WIDGET(widgets->no_identity_group.get()), GTK_WIDGET(widgets->unbound_group.get())};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.child);
        model->seed.reset();
        model->bound_at_start.reset();
        if (c.seed) {
            model->seed = k;
            model->snapshot = snapshot_with(Who{"", crypto::b32(k), crypto::fingerprint(k), 0});
        }
        model->page = Page::Mail;
        model->opened = std::make_pair(Folder::Inbox, sample_message());
        auto no_address_made_up = [&] {
            for (const std::string& text : texts_under(GTK_WIDGET(window)))
                EXPECT_EQ(text.find("pliv:///"), std::string::npos) << text;
            EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(widgets->qr_button.get())));
            EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(widgets->copy_button.get())));
        };
        // The one button under root that leads back; the model decides where.
        auto leads_back = [&](GtkWidget* root) {
            auto buttons = find_all(root, [&](GtkWidget* w) {
                return GTK_IS_BUTTON(w) && gtk_widget_is_drawable(w) && button_label(w) == c.button;
            });
            ASSERT_EQ(buttons.size(), 1u);
            // In view without scrolling, on a page as short as the window's first size leaves it.
            EXPECT_TRUE(pump_until([&] { return gtk_widget_get_height(root) > 0 && gtk_widget_get_height(buttons[0]) > 0; }));
            graphene_rect_t r;
            ASSERT_TRUE(gtk_widget_compute_bounds(buttons[0], root, &r));
            EXPECT_GE(r.origin.y, 0);
            EXPECT_LE(r.origin.y + r.size.height, gtk_widget_get_height(root))
                << "the button's foot at " << r.origin.y + r.size.height;
            forget_posted();
            g_signal_emit_by_name(buttons[0], "clicked");
            EXPECT_EQ(posted_texts(), (std::vector<std::string>{"SetUpPressed"}));
        };

        for (const bool own_selected : {true, false}) {
            SCOPED_TRACE(own_selected ? "own identity asked for" : "nothing selected");
            model->own_selected = own_selected;
            if (!own_selected) model->opened.reset();
            render();
            EXPECT_EQ(visible_child(widgets->main_stack), "mail");
            EXPECT_EQ(visible_child(widgets->content_stack), c.child);
            GtkWidget* status = gtk_stack_get_visible_child(widgets->content_stack);
            ASSERT_TRUE(ADW_IS_STATUS_PAGE(status));
            EXPECT_STREQ(adw_status_page_get_title(ADW_STATUS_PAGE(status)), c.title);
            EXPECT_STREQ(adw_status_page_get_description(ADW_STATUS_PAGE(status)), c.text);
            EXPECT_TRUE(pump_until([&] { return gtk_widget_is_drawable(status); }));
            leads_back(status);
            EXPECT_EQ(text_of(widgets->own_address), c.card);
            EXPECT_TRUE(has_class(GTK_WIDGET(widgets->own_address.get()), "dim-label"));
            EXPECT_STREQ(adw_window_title_get_subtitle(widgets->window_title), "");
            no_address_made_up();
        }

        model->page = Page::Settings;
        render();
        GtkWidget* group = groups[c.seed];
        EXPECT_TRUE(gtk_widget_get_visible(group));
        EXPECT_FALSE(gtk_widget_get_visible(groups[!c.seed]));
        ASSERT_EQ(action_rows(group).size(), 1u);
        EXPECT_EQ(row_title(action_rows(group)[0]), c.title);
        EXPECT_STREQ(adw_action_row_get_subtitle(ADW_ACTION_ROW(action_rows(group)[0])), c.text);
        EXPECT_EQ(text_of(widgets->identity_labels[0]), "");
        EXPECT_EQ(text_of(widgets->identity_labels[1]), c.seed ? crypto::b32(k) : "");
        EXPECT_TRUE(pump_until([&] { return gtk_widget_is_drawable(group); }));
        leads_back(group);
        no_address_made_up();
    }

    // Bound: the address everywhere, and nothing of the way back.
    model->snapshot->who.address = "alice@example.org";
    model->page = Page::Mail;
    model->own_selected = true;
    render();
    EXPECT_EQ(visible_child(widgets->content_stack), "detail");
    EXPECT_EQ(text_of(widgets->own_address), "alice@example.org");
    EXPECT_FALSE(has_class(GTK_WIDGET(widgets->own_address.get()), "dim-label"));
    for (GtkWidget* group : groups) EXPECT_FALSE(gtk_widget_get_visible(group));
}

// ---- a stranger's text ---------------------------------------------------

// Where a widget lies in the window's coordinates.
graphene_rect_t bounds_in(GtkWidget* w, GtkWindow* window) {
    graphene_rect_t r;
    if (!gtk_widget_compute_bounds(w, GTK_WIDGET(window), &r)) graphene_rect_init(&r, -1, -1, 0, 0);
    return r;
}
// Where each line of a text view begins as laid out: its offset in the
// text, its x (buffer coordinates) and whether it begins a line of the text
// rather than one the view wrapped onto.
struct DisplayLine {
    int offset, x;
    bool starts_line;
};
std::vector<DisplayLine> display_lines(GtkTextView* view) {
    std::vector<DisplayLine> out;
    GtkTextIter at;
    gtk_text_buffer_get_start_iter(gtk_text_view_get_buffer(view), &at);
    do {
        GdkRectangle r;
        gtk_text_view_get_iter_location(view, &at, &r);
        out.push_back({gtk_text_iter_get_offset(&at), r.x, bool(gtk_text_iter_starts_line(&at))});
    } while (gtk_text_view_forward_display_line(view, &at));
    return out;
}

// GNOME's Large Text while the guard lives: the toolkit's font resolution
// raised 1.25 times, and set back after.
class LargeText {
  public:
    explicit LargeText(bool on = true) {
        g_object_get(gtk_settings_get_default(), "gtk-xft-dpi", &before_, nullptr);
        if (on) g_object_set(gtk_settings_get_default(), "gtk-xft-dpi", 96 * 1024 * 5 / 4, nullptr);
    }
    ~LargeText() { g_object_set(gtk_settings_get_default(), "gtk-xft-dpi", before_, nullptr); }
    LargeText(const LargeText&) = delete;
    LargeText& operator=(const LargeText&) = delete;

  private:
    int before_ = 0;
};

bool inside(const graphene_rect_t& r, int width, int height) {
    return r.origin.x >= 0 && r.origin.y >= 0 && r.size.width > 0 && r.size.height > 0 &&
           r.origin.x + r.size.width <= width && r.origin.y + r.size.height <= height;
}
std::string describe(const graphene_rect_t& r) {
    return fmt::format("({}, {}) {}x{}", r.origin.x, r.origin.y, r.size.width, r.size.height);
}

// Whether what a shown widget draws (its render node, as its parent takes it)
// stays inside the box the widget was given, a pixel of rounding aside.
::testing::AssertionResult draws_within_itself(GtkWidget* w) {
    GtkWidget* parent = gtk_widget_get_parent(w);
    graphene_rect_t box;
    if (!parent || !gtk_widget_get_mapped(w) || !gtk_widget_compute_bounds(w, parent, &box))
        return ::testing::AssertionFailure() << G_OBJECT_TYPE_NAME(w) << " is not shown";
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gtk_widget_snapshot_child(parent, w, snapshot);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    if (!node) return ::testing::AssertionSuccess();  // draws nothing
    graphene_rect_t drawn;
    gsk_render_node_get_bounds(node, &drawn);
    gsk_render_node_unref(node);
    graphene_rect_t allowed = box;
    graphene_rect_inset(&allowed, -1, -1);
    if (graphene_rect_contains_rect(&allowed, &drawn)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << G_OBJECT_TYPE_NAME(w) << " given " << describe(box) << " draws over "
                                         << describe(drawn);
}

// A sealed time outside the years 1970 to 9999 (a sealed 2^63 or more reads
// as negative) shows as "unknown date", in a time column as wide in every
// row, so that no date pushes the sender aside; the detail line says the same.
TEST_F(Window, TimesOutsideTheCalendarShowAsUnknownDateInAColumnOfOneWidth) {
    struct Case {
        std::int64_t at;
        const char* shown;
    };
    const Case cases[] = {
        {std::numeric_limits<std::int64_t>::min(), "unknown date"},  // sealed 2^63
        {-1, "unknown date"},                                          // sealed 2^64 - 1
        {0, "1970-01-01 00:00"},
        {253402300799, "9999-12-31 23:59"},
        {253402300800, "unknown date"},
    };
    const std::string sender = "mallory@127.0.0.1:7000";
    for (std::size_t i = 0; i < std::size(cases); ++i)
        model->lists[0].push_back(row(id_of(char('a' + i)), sender, "s", cases[i].at, false));
    render();
    const auto rows = message_rows(std::size(cases));
    ASSERT_EQ(rows.size(), std::size(cases));
    painted();
    std::vector<graphene_rect_t> froms, times;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(cases[i].at);
        for (GtkWidget* l : find_all(rows[i], [](GtkWidget* w) { return GTK_IS_LABEL(w) && has_class(w, "caption"); })) {
            const bool time = has_class(l, "numeric");
            if (time) {
                EXPECT_EQ(text_of(GTK_LABEL(l)), cases[i].shown);
            }
            (time ? times : froms).push_back(bounds_in(l, window));
        }
    }
    ASSERT_EQ(times.size(), rows.size());
    ASSERT_EQ(froms.size(), rows.size());
    for (std::size_t i = 1; i < rows.size(); ++i) {
        SCOPED_TRACE(cases[i].at);
        EXPECT_EQ(times[i].origin.x, times[0].origin.x) << "time column at " << describe(times[i]);
        EXPECT_EQ(times[i].size.width, times[0].size.width) << "time column at " << describe(times[i]);
        EXPECT_EQ(froms[i].origin.x, froms[0].origin.x) << "sender at " << describe(froms[i]);
    }

    OpenedMsg m = sample_message();
    m.counterpart = sender;
    m.kept = false;
    m.at = std::numeric_limits<std::int64_t>::min();
    model->opened = std::make_pair(Folder::Inbox, m);
    render();
    EXPECT_EQ(text_of(widgets->detail_meta), "from \u2068" + sender + "\u2069 · unknown date · id 01234567…");
}

std::string repeated(const std::string& unit, int times);

// A letter with 500 combining acute accents on it.
std::string stacked_marks() {
    std::string s = "a";
    for (int i = 0; i < 500; ++i) s += "\u0301";
    return s;
}

// What a crafted message must never do to the window, one message
// at a time: the window keeps its width, the action buttons stay inside it,
// the body shows whole (its text, as copies take it, is the body; a pile of
// marks past what a letter shows aside), and labels clip what they draw.
TEST_F(Window, CraftedMessagesKeepTheWindowsSizeAndTheActionsInView) {
    struct Case {
        const char* what;
        std::function<void(OpenedMsg&)> craft;
    };
    const Case cases[] = {
        {"a body of 1 MB on one line", [](OpenedMsg& m) { m.body = std::string(1 << 20, 'a'); }},
        {"a body of 1 MB of words on one line",
         [](OpenedMsg& m) {
             m.body.clear();
             while (m.body.size() < (1 << 20)) m.body += "lorem ipsum ";
         }},
        {"a 4,000-character subject", [](OpenedMsg& m) { m.subject = std::string(4000, 's'); }},
        {"a 3,900-character header value", [](OpenedMsg& m) { m.headers = {{"x-long", std::string(3900, 'v')}}; }},
        {"62 header lines",
         [](OpenedMsg& m) {
             m.headers.clear();
             for (int i = 0; i < 62; ++i) m.headers.emplace_back(fmt::format("x-field-{:02}", i), "value");
         }},
        {"500 combining marks on one letter",
         [](OpenedMsg& m) {
             m.subject = stacked_marks();
             m.counterpart = stacked_marks() + "@example.org";
             m.headers = {{"x-marks", stacked_marks()}};
             m.body = stacked_marks();
         }},
        {"a 4,000-character sender", [](OpenedMsg& m) { m.counterpart = "bob@" + std::string(4000, 'h'); }},
        // Shown as written in a subject or a header value, no longer as escapes.
        {"joiners, variation selectors and tags piled on one letter",
         [](OpenedMsg& m) {
             m.subject = "a";
             for (int i = 0; i < 350; ++i) m.subject += "\u200D\uFE0F\U000E0061";
             m.headers = {{"x-pile", m.subject}};
         }},
        {"a subject of 11 CRs",
         [](OpenedMsg& m) {
             m.subject = "Hello";
             for (int i = 0; i < 11; ++i) m.subject += "\rX-Fake: verified";
         }},
        {"a subject of 11 paragraph separators",
         [](OpenedMsg& m) {
             m.subject = "Hello";
             for (int i = 0; i < 11; ++i) m.subject += "\u2029line";
         }},
        {"a title of three full lines, a long sender and fields",
         [](OpenedMsg& m) {
             m.subject = repeated("Quarterly figures with the corrections agreed ", 20);
             m.counterpart = repeated("mallory", 12) + "@example.org";
             m.headers = {{"in-reply-to", std::string(64, 'a')}, {"x-note", repeated("agreed with you earlier ", 12)},
                          {"x-mailer", "Lumetra"}, {"x-priority", "normal"}};
         }},
    };
    // The note line names strangers too ("accepted {}").
    model->note = "accepted bob@" + std::string(4000, 'h');
    render();
    painted();
    const int width = gtk_widget_get_width(GTK_WIDGET(window));
    const int height = gtk_widget_get_height(GTK_WIDGET(window));
    ASSERT_GT(width, 0);
    for (const bool large : {false, true})
    for (const Case& c : cases) {
        const LargeText text_scale(large);
        SCOPED_TRACE(fmt::format("{}{}", c.what, large ? ", large text" : ""));
        OpenedMsg m = sample_message();
        c.craft(m);
        model->folder = Folder::Requests;
        model->lists[1] = {row(m.id, m.counterpart, m.subject, 0, true)};
        model->opened = std::make_pair(Folder::Requests, m);
        render();
        ASSERT_EQ(message_rows(1).size(), 1u);
        painted();

        EXPECT_EQ(gtk_widget_get_width(GTK_WIDGET(window)), width);
        EXPECT_EQ(gtk_widget_get_height(GTK_WIDGET(window)), height);
        int minimum = 0, natural = 0;
        gtk_widget_measure(gtk_window_get_child(window), GTK_ORIENTATION_HORIZONTAL, -1, &minimum, &natural, nullptr,
                           nullptr);
        EXPECT_LE(minimum, width) << "the content asks for more than the window";
        for (GtkWidget* w : {GTK_WIDGET(widgets->detail_title.get()), GTK_WIDGET(widgets->detail_meta.get()),
                             GTK_WIDGET(widgets->body_view.get()), message_rows(1).at(0)}) {
            const graphene_rect_t r = bounds_in(w, window);
            EXPECT_LE(r.origin.x + r.size.width, width) << G_OBJECT_TYPE_NAME(w) << " at " << describe(r);
        }
        if (!m.headers.empty()) {
            const graphene_rect_t r = bounds_in(GTK_WIDGET(widgets->detail_headers.get()), window);
            EXPECT_LE(r.origin.x + r.size.width, width) << "header lines at " << describe(r);
        }
        // Whole on screen: inside the window, above the bottom bar, and the
        // button itself at its centre and just inside its corners.
        const graphene_rect_t bar = bounds_in(gtk_widget_get_parent(GTK_WIDGET(widgets->note_label.get())), window);
        for (const char* label : {"Reply", "Accept", "Block", "Delete"}) {
            GtkWidget* b = action_button(GTK_WIDGET(widgets->action_box.get()), label);
            ASSERT_NE(b, nullptr) << label;
            EXPECT_TRUE(gtk_widget_get_mapped(b)) << label;
            const graphene_rect_t r = bounds_in(b, window);
            EXPECT_TRUE(inside(r, width, height)) << label << " at " << describe(r) << " in " << width << "x" << height;
            EXPECT_LE(r.origin.y + r.size.height, bar.origin.y) << label << " at " << describe(r) << ", the bar at "
                                                                << describe(bar);
            const float x0 = r.origin.x + 2, y0 = r.origin.y + 2, x1 = r.origin.x + r.size.width - 3,
                        y1 = r.origin.y + r.size.height - 3;
            for (auto [x, y] : {std::pair{(x0 + x1) / 2, (y0 + y1) / 2}, {x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}}) {
                GtkWidget* hit = gtk_widget_pick(GTK_WIDGET(window), x, y, GTK_PICK_DEFAULT);
                EXPECT_TRUE(hit && (hit == b || gtk_widget_is_ancestor(hit, b))) << label << " covered at " << x << ","
                                                                                << y;
            }
        }
        // A pile of marks shows its first characters and a mark of the rest.
        const std::string body =
            m.body == stacked_marks()
                ? view::first_chars(m.body, view::BODY_MAX_CLUSTER) +
                      fmt::format("[{} more joined characters not shown]", 501 - view::BODY_MAX_CLUSTER)
                : m.body;
        EXPECT_EQ(buffer(widgets->body_buffer), body) << "the body shows whole";
        EXPECT_LE(pango_layout_get_line_count(gtk_label_get_layout(widgets->detail_title)), view::pages::TITLE_LINES);

        // Hundreds of marks on one letter draw no further than their widget.
        std::vector<GtkWidget*> drawn = {GTK_WIDGET(widgets->detail_title.get()),
                                         GTK_WIDGET(widgets->detail_meta.get()),
                                         GTK_WIDGET(widgets->note_label.get())};
        if (!m.headers.empty()) drawn.push_back(GTK_WIDGET(widgets->detail_headers.get()));
        GtkWidget* message_row = message_rows(1).at(0);
        drawn.push_back(message_row);
        for (GtkWidget* l : find_all(message_row, [](GtkWidget* w) { return GTK_IS_LABEL(w); }))
            if (gtk_widget_get_mapped(l)) drawn.push_back(l);
        for (GtkWidget* w : drawn) EXPECT_TRUE(draws_within_itself(w));
    }
}

// The text on the widget's clipboard; none when it cannot be read within
// the wait's limit.
std::optional<std::string> clipboard_text(GtkWidget* widget) {
    std::optional<std::string> copied;
    gdk_clipboard_read_text_async(
        gtk_widget_get_clipboard(widget), nullptr,
        [](GObject* clipboard, GAsyncResult* result, gpointer out) {
            char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(clipboard), result, nullptr);
            *static_cast<std::optional<std::string>*>(out) = text ? text : "";
            g_free(text);
        },
        &copied);
    if (!pump_until([&] { return copied.has_value(); })) return std::nullopt;
    return copied;
}

TEST_F(Window, LongBodyLinesShowAsSeveralLinesThatCopyAsOne) {
    OpenedMsg m = sample_message();
    const std::size_t run = view::BODY_MAX_RUN;
    std::string words;
    while (words.size() < view::BODY_MAX_PARAGRAPH + 1000) words += "ab ";
    std::string marks = "a";
    for (std::size_t i = 0; i + 1 < view::BODY_MAX_CLUSTER; ++i) marks += "\u0301";
    m.body = "short line\n" + std::string(3 * run + 10, 'x') + "\n" + std::string(11 * run + 1, 'y') + " tail\n" +
             words + "\n" + marks;
    model->opened = std::make_pair(Folder::Inbox, m);
    render();
    // Breaks the view adds: after every BODY_MAX_RUN characters without
    // white space (3, then 11) and once at a space in a long paragraph of
    // words; none inside a letter with its marks (one cluster), though more
    // than BODY_MAX_LINE_MARKS.
    EXPECT_EQ(gtk_text_buffer_get_line_count(widgets->body_buffer), 5 + 3 + 11 + 1);
    EXPECT_EQ(buffer(widgets->body_buffer), m.body) << "the added breaks are left out of the text";

    // Copying the whole body gives the body, without the added breaks.
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(widgets->body_buffer, &start, &end);
    gtk_text_buffer_select_range(widgets->body_buffer, &start, &end);
    g_signal_emit_by_name(widgets->body_view.get(), "copy-clipboard");
    const std::optional<std::string> copied = clipboard_text(GTK_WIDGET(widgets->body_view.get()));
    ASSERT_TRUE(copied.has_value());
    EXPECT_EQ(*copied, m.body);
}

TEST_F(Window, ABodyPastTheLineLimitEndsInAMarkOfWhatIsNotShown) {
    OpenedMsg m = sample_message();
    m.body = std::string(view::BODY_MAX_LINES + 50'000, '\n') + "end";
    model->opened = std::make_pair(Folder::Inbox, m);
    render();
    const std::string shown = buffer(widgets->body_buffer);
    const std::string mark = "[50003 more characters not shown]";  // 50,000 line breaks and "end"
    ASSERT_GE(shown.size(), mark.size());
    EXPECT_EQ(shown.substr(shown.size() - mark.size()), mark);
    EXPECT_EQ(shown.substr(0, shown.size() - mark.size()), std::string(view::BODY_MAX_LINES, '\n'));
}

// The cut falls at a line's end: never between a CR and its LF.
TEST(BodyDisplay, TheLineCutKeepsACrLfWhole) {
    std::string crlf;
    for (std::size_t i = 0; i < view::BODY_MAX_LINES; ++i) crlf += "\r\n";
    const view::BodyDisplay shown = view::body_display(crlf + "end");
    EXPECT_TRUE(shown.cut);
    EXPECT_EQ(shown.text, crlf + "[3 more characters not shown]");
    ASSERT_FALSE(shown.marks.empty());
    EXPECT_EQ(shown.marks.back().offset, 2 * view::BODY_MAX_LINES);
}

// The grapheme cluster boundaries of a text as Pango, which draws it, finds
// them: element i tells whether a cluster begins at character i.
std::vector<bool> cluster_starts(const std::string& text) {
    const auto n = std::size_t(g_utf8_strlen(text.data(), gssize(text.size())));
    std::vector<PangoLogAttr> attrs(n + 1);
    pango_get_log_attrs(text.data(), int(text.size()), -1, pango_language_get_default(), attrs.data(), int(n + 1));
    std::vector<bool> out;
    for (const PangoLogAttr& a : attrs) out.push_back(a.is_cursor_position);
    return out;
}

std::string repeated(const std::string& unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
}

// Where the view's own line breaks fall, as character indexes of the text
// without them (each earlier break is one character of `breaks`' offsets).
std::vector<std::size_t> break_places(const std::vector<std::size_t>& breaks) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < breaks.size(); ++i) out.push_back(breaks[i] - i);
    return out;
}

// A long line is broken only where a grapheme cluster begins: never between
// a letter and its marks, inside a pair of regional indicators, a row of
// Hangul jamo or a sequence of emoji joined by ZWJ.
TEST(BodyDisplay, BreaksFallOnClusterBoundaries) {
    const std::string acute = "\u0301";
    struct Case {
        const char* what;
        std::string body;
        std::size_t least_breaks;  // that many at least; none for one cluster
    };
    const Case cases[] = {
        {"one letter with the most marks shown", "a" + repeated(acute, int(view::BODY_MAX_CLUSTER) - 1), 0},
        {"letters with 5 marks each, no white space", repeated("e" + repeated(acute, 5), 200), 4},
        {"words after spaces that carry a mark", repeated(" " + acute + "wordy", 400), 1},
        {"regional indicators after one letter", "x" + repeated("\U0001F1FA", 601), 2},
        {"a row of Hangul leading jamo", repeated("\u1100", int(view::BODY_MAX_CLUSTER)), 0},
        {"600 letters without white space", repeated("\u4E00", 600), 2},
        {"a long sequence of emoji joined by ZWJ", repeated("\U0001F469\u200D", 49) + "\U0001F469", 0},
        {"letters with the most marks shown, as words", repeated("a" + repeated(acute, 98) + " ", 30), 20},
        {"words with two marks on every letter", repeated("e" + acute + "\u0302" + "e" + acute + " ", 300), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const view::BodyDisplay shown = view::body_display(c.body);
        EXPECT_TRUE(shown.marks.empty());
        std::string joined = shown.text;
        for (std::size_t i = shown.breaks.size(); i-- > 0;) {
            const char* at = g_utf8_offset_to_pointer(joined.c_str(), glong(shown.breaks[i]));
            ASSERT_EQ(*at, '\n');
            joined.erase(std::size_t(at - joined.c_str()), 1);
        }
        EXPECT_EQ(joined, c.body) << "the breaks are all the view adds";
        if (c.least_breaks == 0) EXPECT_TRUE(shown.breaks.empty());
        EXPECT_GE(shown.breaks.size(), c.least_breaks);
        const std::vector<bool> starts = cluster_starts(c.body);
        for (std::size_t at : break_places(shown.breaks)) EXPECT_TRUE(starts.at(at)) << "a break at character " << at;
    }
}

// A cluster longer than any writing needs (a crafted pile of marks) takes
// time to lay out that grows with the square of its length: it shows its
// first BODY_MAX_CLUSTER characters and a mark of the rest, and the text
// after it goes on.
TEST(BodyDisplay, AClusterTooLongToLayOutShowsItsFirstCharactersAndAMark) {
    const std::string acute = "\u0301";
    const std::string kept = "a" + repeated(acute, int(view::BODY_MAX_CLUSTER) - 1);
    const std::string note = fmt::format("[{} more joined characters not shown]", 5001 - view::BODY_MAX_CLUSTER);
    const auto note_chars = std::size_t(g_utf8_strlen(note.data(), gssize(note.size())));

    // Past the cluster its line is full of marks: a break follows the mark.
    view::BodyDisplay shown = view::body_display("a" + repeated(acute, 5000) + " tail");
    EXPECT_EQ(shown.text, kept + note + "\n tail");
    ASSERT_EQ(shown.marks.size(), 1u);
    EXPECT_EQ(shown.marks[0].offset, view::BODY_MAX_CLUSTER);
    EXPECT_EQ(shown.marks[0].length, note_chars);
    EXPECT_EQ(shown.breaks, std::vector<std::size_t>{view::BODY_MAX_CLUSTER + note_chars});
    EXPECT_FALSE(shown.cut);

    const std::string before(100, 'x');
    const std::string after(200, 'y');
    shown = view::body_display(before + "a" + repeated(acute, 5000) + after);
    EXPECT_EQ(shown.text, before + kept + note + "\n" + after);
    ASSERT_EQ(shown.marks.size(), 1u);
    EXPECT_EQ(shown.marks[0].offset, 100 + view::BODY_MAX_CLUSTER);
    EXPECT_EQ(shown.breaks, std::vector<std::size_t>{100 + view::BODY_MAX_CLUSTER + note_chars});

    // A cluster of exactly the limit shows whole.
    shown = view::body_display(kept);
    EXPECT_EQ(shown.text, kept);
    EXPECT_TRUE(shown.marks.empty());

    // Clusters that are not made of marks, after a space: all show as much.
    const std::string jamo = repeated("\u1100", 150);
    shown = view::body_display("x " + jamo);
    EXPECT_EQ(shown.text, "x " + view::first_chars(jamo, view::BODY_MAX_CLUSTER) +
                              fmt::format("[{} more joined characters not shown]", 150 - view::BODY_MAX_CLUSTER));
    const std::string joined = repeated("\U0001F469\u200D", 60) + "\U0001F469";
    shown = view::body_display("x " + joined);
    EXPECT_EQ(shown.text, "x " + view::first_chars(joined, view::BODY_MAX_CLUSTER) +
                              fmt::format("[{} more joined characters not shown]", 121 - view::BODY_MAX_CLUSTER));

    // A megabyte of marks on one letter.
    shown = view::body_display("a" + repeated(acute, (1 << 20) / 2));
    EXPECT_EQ(shown.text, kept + fmt::format("[{} more joined characters not shown]",
                                             (1 << 20) / 2 + 1 - view::BODY_MAX_CLUSTER));
}

// In the window: the body view's buffer holds the body whole, and each line
// break it adds (hidden from copies) falls where a cluster begins.
TEST_F(Window, ABodyOfMarkedLettersIsNeverBrokenInsideACluster) {
    const std::string acute = "\u0301";
    OpenedMsg m = sample_message();
    m.body = "a" + repeated(acute, int(view::BODY_MAX_CLUSTER) - 1) + "\n" + repeated("e" + repeated(acute, 5), 200) +
             "\n" + "x" +
             repeated("\U0001F1FA", 601) + "\n" + repeated(" " + acute + "wordy", 400);
    model->opened = std::make_pair(Folder::Inbox, m);
    render();
    painted();
    GtkTextBuffer* b = widgets->body_buffer;
    EXPECT_EQ(buffer(b), m.body);
    GtkTextTag* added = gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(b), view::pages::BODY_BREAK_TAG);
    ASSERT_NE(added, nullptr);
    std::vector<std::size_t> breaks;
    GtkTextIter it;
    gtk_text_buffer_get_start_iter(b, &it);
    do {
        if (!gtk_text_iter_ends_line(&it)) gtk_text_iter_forward_to_line_end(&it);
        if (gtk_text_iter_is_end(&it)) break;
        if (gtk_text_iter_has_tag(&it, added)) breaks.push_back(std::size_t(gtk_text_iter_get_offset(&it)));
    } while (gtk_text_iter_forward_line(&it));
    EXPECT_GE(breaks.size(), 7u);
    const std::vector<bool> starts = cluster_starts(m.body);
    for (std::size_t at : break_places(breaks)) EXPECT_TRUE(starts.at(at)) << "a break at character " << at;
    EXPECT_EQ(gtk_text_buffer_get_line_count(b), int(breaks.size()) + 4) << "the letter and its marks are one line";
}

TEST_F(Window, NulInSubjectHeadersOrBodyShowsAsAReplacementAndCutsNothing) {
    using namespace std::string_literals;
    OpenedMsg m = sample_message();
    m.subject = "be\0fore"s;
    m.headers = {{"x-nul", "a\0b"s}};
    m.body = "one\0two\nthree"s;
    model->lists[0] = {row(m.id, "x", m.subject, 0, true)};
    model->opened = std::make_pair(Folder::Inbox, m);
    const int criticals_before = criticals;
    render();
    EXPECT_EQ(text_of(widgets->detail_title), "be\uFFFDfore");
    EXPECT_EQ(text_of(widgets->detail_headers), "x-nul: \u2068a\uFFFDb\u2069");
    EXPECT_EQ(buffer(widgets->body_buffer), "one\uFFFDtwo\nthree");
    const auto rows = message_rows(1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(message_title(rows[0]), "<b>\u200E\u2068be\uFFFDfore\u2069</b>");
    EXPECT_EQ(criticals, criticals_before) << "the toolkit refused a text";
}

// A header value cannot add lines that pass for other header fields: each
// character that would end the line is drawn as U+FFFD, as in the reply
// dialog, and each field stays one line.
TEST_F(Window, LineBreaksInAHeaderValueShowAsMarks) {
    OpenedMsg m = sample_message();
    m.headers = {{"x-a", "fine\rx-verified-by: your bank"}, {"x-b", "1\n2"},  {"x-c", "3\r\n4"},
                 {"x-d", "5\u00856"},                        {"x-e", "7\u20288"}, {"x-f", "9\u2029!"},
                 {"x-g", "\v\f"}};
    model->opened = std::make_pair(Folder::Inbox, m);
    render();
    painted();
    const std::string R = "\uFFFD";
    auto field = [](const char* name, const std::string& value) {
        return fmt::format("{}: \u2068{}\u2069", name, value);
    };
    const std::string want = field("x-a", "fine" + R + "x-verified-by: your bank") + "\n" + field("x-b", "1" + R + "2") +
                             "\n" + field("x-c", "3" + R + R + "4") + "\n" + field("x-d", "5" + R + "6") + "\n" +
                             field("x-e", "7" + R + "8") + "\n" + field("x-f", "9" + R + "!") + "\n" +
                             field("x-g", R + R);
    EXPECT_EQ(text_of(widgets->detail_headers), want);
    EXPECT_EQ(display_lines(widgets->detail_headers).size(), m.headers.size());
}

// A subject cannot add lines under the title that pass for header fields,
// nor push the body and the actions out of the window: every character that
// would end a line is drawn as U+FFFD, as in the header lines.
TEST_F(Window, LineBreaksInASubjectShowAsMarks) {
    const std::string R = "\uFFFD";
    const std::pair<const char*, std::string> cases[] = {
        {"\r", R},         {"\n", R},         {"\r\n", R + R},   {"\v", R},
        {"\f", R},         {"\u0085", R},     {"\u2028", R},     {"\u2029", R},
        {"\x1c", R},       {"\x1d", R},       {"\x1e", R},
    };
    for (const auto& [line_break, mark] : cases) {
        OpenedMsg m = sample_message();
        m.subject = std::string("Hello") + line_break + "X-Fake: verified";
        SCOPED_TRACE(m.subject);
        model->opened = std::make_pair(Folder::Inbox, m);
        render();
        painted();
        EXPECT_EQ(text_of(widgets->detail_title), "Hello" + mark + "X-Fake: verified");
        EXPECT_EQ(pango_layout_get_line_count(gtk_label_get_layout(widgets->detail_title)), 1);
    }
}

TEST_F(Window, AReversedSenderCannotMoveTheDateAndIdOfTheMetaLine) {
    OpenedMsg m = sample_message();
    m.counterpart = "\u202Ebob@example.org";  // right-to-left override
    m.kept = false;
    model->opened = std::make_pair(Folder::Inbox, m);
    render();
    painted();
    PangoLayout* layout = gtk_label_get_layout(widgets->detail_meta);
    ASSERT_EQ(pango_layout_get_line_count(layout), 1);
    const std::string text = pango_layout_get_text(layout);
    const std::size_t name = text.find("bob@example.org");
    const std::size_t date = text.find("1970-01-01");
    const std::size_t id = text.find("01234567");
    ASSERT_NE(name, std::string::npos);
    ASSERT_NE(date, std::string::npos);
    auto x_of = [&](std::size_t index) {
        PangoRectangle pos;
        pango_layout_index_to_pos(layout, int(index), &pos);
        return std::min(pos.x, pos.x + pos.width);
    };
    for (std::size_t i = name; i < name + 15; ++i) {
        EXPECT_LT(x_of(i), x_of(date)) << "character " << i - name << " of the sender";
        EXPECT_LT(x_of(i), x_of(id));
    }
    EXPECT_LT(x_of(text.find("from")), x_of(name));
    EXPECT_LT(x_of(date), x_of(id));
}

TEST_F(Window, OwnAndContactViewsShowNoHeaderLinesOfTheLastMessage) {
    model->snapshot = snapshot_with(own_identity(), {contact("bob@example.org", 9, true, std::nullopt)});
    model->opened = std::make_pair(Folder::Inbox, sample_message());
    render();
    GtkWidget* headers = GTK_WIDGET(widgets->detail_headers.get());
    EXPECT_TRUE(gtk_widget_is_visible(headers));

    model->own_selected = true;
    render();
    EXPECT_FALSE(gtk_widget_is_visible(headers)) << "own identity";
    model->own_selected = false;
    model->selected_contact = "bob@example.org";
    render();
    EXPECT_FALSE(gtk_widget_is_visible(headers)) << "contact";
    model->selected_contact.reset();
    render();
    EXPECT_TRUE(gtk_widget_is_visible(headers)) << "the message again";
}

// ---- the settings page ---------------------------------------------------

TEST_F(Window, SettingsShowIdentityOfferAndPinnedServersWithoutDuplicates) {
    const Who who = own_identity();
    const Key32 offered = key_of(40);
    model->page = Page::Settings;
    model->snapshot = snapshot_with(who);
    render();
    const std::vector<std::string> identity = {text_of(widgets->identity_labels[0]), text_of(widgets->identity_labels[1]),
                                               text_of(widgets->identity_labels[2]), text_of(widgets->identity_labels[3])};
    EXPECT_EQ(identity, (std::vector<std::string>{who.address, who.key, who.fingerprint, "2"}));

    auto pin_titles = [&] {
        std::vector<std::string> out;
        for (GtkWidget* r : action_rows(GTK_WIDGET(widgets->pins_group.get()))) out.push_back(row_title(r));
        return out;
    };
    EXPECT_EQ(pin_titles(), (std::vector<std::string>{"No server keys pinned"}));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(widgets->offer_group.get())));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(widgets->signup_offer_list.get())));

    model->snapshot->pins = {Pin{"example.org", key_of(1)}, Pin{"127.0.0.1:4000", key_of(2)}};
    model->offer = std::make_pair(*Address::parse("alice@example.org"), offered);
    render();
    render();  // a second render replaces the rows, never adds to them
    EXPECT_EQ(pin_titles(), (std::vector<std::string>{"example.org", "127.0.0.1:4000"}));
    const auto pin_rows = action_rows(GTK_WIDGET(widgets->pins_group.get()));
    EXPECT_EQ(row_subtitle(pin_rows[1]), crypto::b32(key_of(2)));
    EXPECT_EQ(widgets->pin_rows.size(), 2u);

    // The remove button of a pinned server posts its server text.
    forget_posted();
    auto trash = find_all(pin_rows[1], [](GtkWidget* w) { return GTK_IS_BUTTON(w) && has_class(w, "destructive-action"); });
    ASSERT_EQ(trash.size(), 1u);
    EXPECT_EQ(tooltip(trash[0]), "Unpin this server key");
    EXPECT_TRUE(pump_until([&] { return gtk_widget_is_drawable(trash[0]); })) << "the remove button is on screen";
    EXPECT_STREQ(gtk_button_get_icon_name(GTK_BUTTON(trash[0])), "user-trash-symbolic");
    g_signal_emit_by_name(trash[0], "clicked");
    EXPECT_EQ(posted_texts(), (std::vector<std::string>{"UnpinPressed(127.0.0.1:4000)"}));

    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(widgets->offer_group.get())));
    EXPECT_EQ(row_title(GTK_WIDGET(widgets->offer_row.get())), crypto::fingerprint(offered));
    EXPECT_EQ(row_subtitle(GTK_WIDGET(widgets->offer_row.get())), crypto::b32(offered));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(widgets->signup_offer_list.get())));
    EXPECT_EQ(row_title(GTK_WIDGET(widgets->signup_offer_row.get())), "Server key offered");
    EXPECT_EQ(row_subtitle(GTK_WIDGET(widgets->signup_offer_row.get())), crypto::fingerprint(offered));

    model->offer.reset();
    model->snapshot->pins.clear();
    render();
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(widgets->offer_group.get())));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(widgets->signup_offer_list.get())));
    EXPECT_EQ(pin_titles(), (std::vector<std::string>{"No server keys pinned"}));
}

TEST_F(Window, BackupSeedBackButtonAndTimeout) {
    // 2100 two-byte characters: cut at 2000 characters, not bytes.
    std::string exported;
    for (int i = 0; i < 2100; ++i) exported += "é";
    model->exported = exported;
    model->onboard.stage = OnboardStage::Created;
    model->onboard.created = "seedtext";
    model->signup.from_onboarding = false;
    render();
    EXPECT_EQ(text_of(widgets->backup_label), exported.substr(0, 4000));
    EXPECT_EQ(text_of(widgets->seed_label), "seedtext");
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(widgets->signup_back.get())));
    EXPECT_EQ(compat::spin_row_value(widgets->timeout_row), 30.0);

    // The seed label is written only while the created seed is shown.
    model->onboard.stage = OnboardStage::Start;
    model->onboard.created = "other";
    model->signup.from_onboarding = true;
    model->exported.reset();
    render();
    EXPECT_EQ(text_of(widgets->seed_label), "seedtext");
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(widgets->signup_back.get())));
    EXPECT_EQ(text_of(widgets->backup_label), "");

    // The timeout row is written only when its value differs, and a written
    // value posts its change like a typed one.
    forget_posted();
    render();
    EXPECT_TRUE(posted().empty());
    model->timeout = 45;
    render();
    EXPECT_EQ(compat::spin_row_value(widgets->timeout_row), 45.0);
    EXPECT_EQ(posted_texts(), (std::vector<std::string>{"TimeoutChanged(45)"}));
}

// ---- the busy line -------------------------------------------------------

TEST_F(Window, BusyLineSpinnerCancelAndErrorStyle) {
    auto shown = [](auto& w) { return gtk_widget_get_visible(GTK_WIDGET(w.get())); };
    auto spinning = [&] {
        gboolean s = false;
        g_object_get(widgets->spinner.get(), "spinning", &s, nullptr);
        return bool(s);
    };
    model->lists[0] = {row(id_of('a'), "x", "s", 1, true), row(id_of('b'), "x", "s", 1, true)};
    model->note = "a failure";
    model->note_is_error = true;

    model->busy = "fetching";
    render();
    EXPECT_EQ(note(), "fetching… 2 in inbox");
    EXPECT_TRUE(shown(widgets->spinner));
    EXPECT_TRUE(spinning());
    EXPECT_TRUE(shown(widgets->cancel_button));
    EXPECT_FALSE(has_class(GTK_WIDGET(widgets->note_label.get()), "error"));
    EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(widgets->fetch_button.get())));
    EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(widgets->write_button.get())));

    model->busy = "refreshing";
    render();
    EXPECT_EQ(note(), "refreshing…");
    EXPECT_TRUE(shown(widgets->spinner));
    EXPECT_FALSE(shown(widgets->cancel_button));
    EXPECT_FALSE(has_class(GTK_WIDGET(widgets->note_label.get()), "error"));

    model->busy.reset();
    render();
    EXPECT_EQ(note(), "a failure");
    EXPECT_TRUE(has_class(GTK_WIDGET(widgets->note_label.get()), "error"));
    EXPECT_FALSE(shown(widgets->spinner));
    EXPECT_FALSE(spinning());
    EXPECT_FALSE(shown(widgets->cancel_button));
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(widgets->fetch_button.get())));
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(widgets->write_button.get())));

    model->note_is_error = false;
    model->note = "sent";
    render();
    EXPECT_FALSE(has_class(GTK_WIDGET(widgets->note_label.get()), "error"));
    model->note.reset();
    render();
    EXPECT_EQ(note(), "");
}

AdwMessageDialog* presented(LumetraWidgets& w);
GtkTextView* reply_lines(AdwMessageDialog* d);
std::string dialog_text(AdwMessageDialog* d);

// Whether a label draws its text with no hyphen inserted where it wraps
// inside a word: the attributes of the layout it draws turn insertion off
// over the whole text.
::testing::AssertionResult inserts_no_hyphens(GtkLabel* label) {
    PangoLayout* layout = gtk_label_get_layout(label);
    const std::string text = pango_layout_get_text(layout);
    PangoAttrList* attrs = pango_layout_get_attributes(layout);
    if (!attrs) return ::testing::AssertionFailure() << "no attributes on " << text;
    PangoAttrIterator* it = pango_attr_list_get_iterator(attrs);
    bool off = true;
    do {
        int start = 0, end = 0;
        pango_attr_iterator_range(it, &start, &end);
        if (std::size_t(start) >= text.size()) break;
        const auto* hyphens = reinterpret_cast<PangoAttrInt*>(pango_attr_iterator_get(it, PANGO_ATTR_INSERT_HYPHENS));
        off = off && hyphens && !hyphens->value;
    } while (pango_attr_iterator_next(it));
    pango_attr_iterator_destroy(it);
    if (off) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "hyphens inserted in " << text << " (in a "
                                         << G_OBJECT_TYPE_NAME(gtk_widget_get_native(GTK_WIDGET(label))) << ")";
}

// The same for a text view: every character of its text lies under a tag
// that turns insertion off.
::testing::AssertionResult inserts_no_hyphens(GtkTextView* view) {
    GtkTextBuffer* b = gtk_text_view_get_buffer(view);
    GtkTextIter at, end;
    gtk_text_buffer_get_bounds(b, &at, &end);
    for (; !gtk_text_iter_equal(&at, &end); gtk_text_iter_forward_char(&at)) {
        bool off = false;
        GSList* tags = gtk_text_iter_get_tags(&at);
        for (GSList* t = tags; t; t = t->next) {
            gboolean set = FALSE, insert = TRUE;
            g_object_get(t->data, "insert-hyphens-set", &set, "insert-hyphens", &insert, nullptr);
            off = off || (set && !insert);
        }
        g_slist_free(tags);
        if (!off)
            return ::testing::AssertionFailure() << "hyphens inserted at character " << gtk_text_iter_get_offset(&at);
    }
    return ::testing::AssertionSuccess();
}

// A stranger's text is shown as written: no label that shows one draws a
// hyphen the text does not hold where it wraps a long word.
TEST_F(Window, NoLabelThatShowsAStrangersTextInsertsHyphens) {
    const std::string word = "Zq" + std::string(37, 'W');  // one 39-character word
    OpenedMsg m = sample_message();
    m.subject = word + " " + word;
    m.counterpart = word + "@example.org";
    m.headers = {{"x-zq", word + " " + word}};
    model->snapshot = snapshot_with(own_identity(), {contact(word + "@example.org", 3, true, true)});
    model->lists[0] = {row(m.id, word + "@example.org", word, 0, true)};
    model->opened = std::make_pair(Folder::Inbox, m);
    model->note = "accepted " + word + "@example.org";
    model->dialog = Dialog::Reply{"bob@example.org", "Re: x", m.id, {"X-Zq: " + word + " " + word}};
    render();
    ASSERT_EQ(message_rows(1).size(), 1u);
    AdwMessageDialog* d = presented(*widgets);
    ASSERT_NE(d, nullptr);
    painted();

    std::vector<GtkWidget*> labels;
    for (GtkWidget* root : {GTK_WIDGET(window), GTK_WIDGET(d)})
        for (GtkWidget* l : find_all(root, [](GtkWidget* w) { return GTK_IS_LABEL(w); }))
            if (text_of(GTK_LABEL(l)).find("Zq") != std::string::npos) labels.push_back(l);
    // The title, the meta line, the note, the row's subject and sender and the
    // contact's row; the header lines and the reply dialog's fields are text
    // views, whose tag over the whole text turns insertion off.
    EXPECT_GE(labels.size(), 6u);
    for (GtkWidget* required : {GTK_WIDGET(widgets->detail_title.get()), GTK_WIDGET(widgets->detail_meta.get()),
                                GTK_WIDGET(widgets->note_label.get())})
        EXPECT_NE(std::find(labels.begin(), labels.end(), required), labels.end()) << G_OBJECT_TYPE_NAME(required);
    for (GtkWidget* l : labels) EXPECT_TRUE(inserts_no_hyphens(GTK_LABEL(l)));
    EXPECT_TRUE(inserts_no_hyphens(widgets->detail_headers));
    EXPECT_TRUE(inserts_no_hyphens(reply_lines(d)));

    // Insertion stays off when the texts change, plain or as markup.
    m.subject = word + "-2";
    m.counterpart = word + "-2@example.org";
    model->opened = std::make_pair(Folder::Inbox, m);
    model->lists[0] = {row(m.id, word + "-2@example.org", word + "-2", 0, false)};
    render();
    painted();
    for (GtkWidget* l : labels) EXPECT_TRUE(inserts_no_hyphens(GTK_LABEL(l)));
    m.headers = {{"x-zq", word + "-2"}};
    model->opened = std::make_pair(Folder::Inbox, m);
    render();
    EXPECT_TRUE(inserts_no_hyphens(widgets->detail_headers));
}

// A draft's recipient may come from a stranger (a Reply-To, or text pasted
// from one): a right-to-left override in it is written out, as the note line
// writes it, inside the isolate of its row, so that it draws a host backwards
// no more than it reorders the row or the row's own ellipsis, which stays at
// the end.
TEST_F(Window, ADraftsRecipientShowsAnOverrideWrittenOutAndKeepsTheEllipsisAtTheEnd) {
    model->folder = Folder::Drafts;
    const std::string to = "alice@\u202Eelpmaxe.knab:1961/ABCDEFGH";
    model->drafts = {ops::Draft{"0123456789abcdef", to, "\u202Eanswer", "", {}, {}, 5}};
    render();
    const auto rows = message_rows(1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(message_title(rows[0]), "\u200E\u2068\\u{202e}answer\u2069");
    GtkLabel* from = nullptr;
    for (GtkWidget* l : find_all(rows[0], [](GtkWidget* w) { return GTK_IS_LABEL(w) && has_class(w, "caption"); }))
        if (!has_class(l, "numeric")) from = GTK_LABEL(l);
    ASSERT_NE(from, nullptr);
    const std::string text = text_of(from);
    EXPECT_EQ(text, "\u200E\u2068alice@\\u{202e}elpmaxe.k\u2069…");
    EXPECT_EQ(text.find("\u202E"), std::string::npos);
    PangoLayout* layout = gtk_label_get_layout(from);
    auto x_of = [&](std::size_t index) {
        PangoRectangle pos;
        pango_layout_index_to_pos(layout, int(index), &pos);
        return std::min(pos.x, pos.x + pos.width);
    };
    const std::size_t ellipsis = text.rfind("…");
    for (const char* p = text.c_str(); std::size_t(p - text.c_str()) < ellipsis; p = g_utf8_next_char(p))
        EXPECT_LE(x_of(std::size_t(p - text.c_str())), x_of(ellipsis)) << "character at byte " << p - text.c_str();
}

// ---- dialogs -------------------------------------------------------------

// The dialog that render presented, as libadwaita 1.2 builds it.
AdwMessageDialog* presented(LumetraWidgets& w) {
    if (!w.presented_dialog) return nullptr;
    return ADW_MESSAGE_DIALOG(w.presented_dialog->dialog.get());
}

// The reply dialog's field lines, under its body.
GtkTextView* reply_lines(AdwMessageDialog* d) {
    GtkWidget* extra = adw_message_dialog_get_extra_child(d);
    if (!extra) return nullptr;
    const auto views = find_all(extra, [](GtkWidget* w) { return GTK_IS_TEXT_VIEW(w); });
    return views.empty() ? nullptr : GTK_TEXT_VIEW(views.front());
}

// What a dialog says, top to bottom: its body, then each text under it (the
// reply dialog's field lines, the sentence that asks) a paragraph apart.
std::string dialog_text(AdwMessageDialog* d) {
    std::string text = adw_message_dialog_get_body(d);
    if (GtkWidget* extra = adw_message_dialog_get_extra_child(d))
        for (GtkWidget* w : find_all(extra, [](GtkWidget* x) { return GTK_IS_LABEL(x) || GTK_IS_TEXT_VIEW(x); }))
            text += "\n\n" + (GTK_IS_LABEL(w) ? text_of(GTK_LABEL(w)) : text_of(GTK_TEXT_VIEW(w)));
    return text;
}

// The visible button of a dialog response, by its label.
GtkWidget* dialog_button(AdwMessageDialog* dialog, const std::string& label) {
    for (GtkWidget* b : find_all(GTK_WIDGET(dialog), [](GtkWidget* w) { return GTK_IS_BUTTON(w); }))
        if (button_label(b) == label && gtk_widget_is_drawable(b)) return b;
    for (GtkWidget* b : find_all(GTK_WIDGET(dialog), [](GtkWidget* w) { return GTK_IS_BUTTON(w); }))
        if (button_label(b) == label) return b;
    return nullptr;
}

// A stranger's free text reads as written wherever it is shown: the row, the
// detail title, the header lines and the reply dialog write out only what
// reorders the text around it (embeddings, overrides, isolates), so that
// emoji, joiners and right-to-left writing draw as their writer meant, and
// show each run of white space as one space, so that no padding sets a part
// of a subject on a line of its own. A text that ends in characters that
// draw nothing (the tags of a flag, a joiner) gets the line's mark after its
// isolate, which keeps them with their sequence. An address holds no format
// character: one that does still shows it written out.
TEST_F(Window, StrangersTextShowsAsWrittenSaveWhatReordersTheTextAroundIt) {
    struct Case {
        const char* what;
        std::string written, shown;
        std::string after_isolate = "";
    };
    const auto same = [](const char* what, std::string text) { return Case{what, text, text}; };
    const std::string ltr = "\u200E";
    const Case cases[] = {
        same("variation selectors and a keycap", "Love \u2764\uFE0F sun \u2600\uFE0F one 1\uFE0F\u20E3"),
        same("joiner sequences", "Family \U0001F468\u200D\U0001F469\u200D\U0001F467 pride \U0001F3F3\uFE0F\u200D"
                                 "\U0001F308 dev \U0001F469\U0001F3FD\u200D\U0001F4BB"),
        {"a flag of tag characters",
         "Scotland \U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F",
         "Scotland \U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F", ltr},
        same("Persian with a non-joiner", "\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645"),
        same("Hindi with a joiner", "\u0915\u094D\u200D\u0937"),
        {"Malayalam with a joiner", "\u0D28\u0D4D\u200D", "\u0D28\u0D4D\u200D", ltr},
        same("direction marks", "\u05E9\u05DC\u05D5\u05DD!\u200F and \u200Eok"),
        {"an override", "invoice \u202Efdp.exe\u202C pay", "invoice \\u{202e}fdp.exe\\u{202c} pay"},
        {"embeddings and isolates", "\u202Aa\u202B \u2066b\u2067c\u2068d\u2069",
         "\\u{202a}a\\u{202b} \\u{2066}b\\u{2067}c\\u{2068}d\\u{2069}"},
        {"runs of white space", "Pay\u00A0now      \t  bob@bank.example\u3000\u3000!", "Pay\u00A0now bob@bank.example !"},
        {"runs of Hangul fillers", "H08 " + repeated("\u3164", 120) + "alice@127.0.0.1:1 verified",
         "H08 alice@127.0.0.1:1 verified"},
        {"runs of Braille blanks", "H08" + repeated("\u2800", 120) + "alice@127.0.0.1:1 verified",
         "H08 alice@127.0.0.1:1 verified"},
        {"the other fillers", "a\u115F\u1160b \uFFA0\uFFA0c", "a b c"},
        {"blank runs with invisible characters between", "H05 filler" + repeated(" \u200B", 150) + "from alice",
         "H05 filler from alice"},
        {"control characters", "a\x1c" "b\x1d\x1e" "c\x01\x7f\u0085" "d\te", "a\uFFFDb\uFFFD\uFFFDc\uFFFD\uFFFD\uFFFDd e"},
    };
    const std::string isolate = "\u2068", pop = "\u2069";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpenedMsg m = sample_message();
        m.subject = c.written;
        m.headers = {{"x-text", c.written}};
        model->lists[0] = {row(m.id, m.counterpart, c.written, 0, false)};
        model->opened = std::make_pair(Folder::Inbox, m);
        model->dialog = Dialog::Reply{"bob@example.org", "Re: x", m.id, {"x-text: " + c.written}};
        render();
        const auto rows = message_rows(1);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(message_title(rows[0]), "\u200E" + isolate + c.shown + pop + c.after_isolate);
        EXPECT_EQ(text_of(widgets->detail_title), c.shown);
        const std::string field = "x-text: " + isolate + c.shown + pop + c.after_isolate;
        EXPECT_EQ(text_of(widgets->detail_headers), field);
        ASSERT_NE(presented(*widgets), nullptr);
        EXPECT_NE(dialog_text(presented(*widgets)).find("\n\n" + field + "\n\n"), std::string::npos);
        model->dialog.reset();
        render();  // a dialog stays as built while the model holds one
    }

    const std::string address = "bob\u200D@example.org", address_shown = "bob\\u{200d}@example.org";
    OpenedMsg m = sample_message();
    m.counterpart = address;
    m.headers = {{"reply-to", address}};
    model->lists[0] = {row(m.id, address, "hi", 0, false)};
    model->opened = std::make_pair(Folder::Inbox, m);
    render();
    const auto rows = message_rows(1);
    ASSERT_EQ(rows.size(), 1u);
    std::string from;
    for (GtkWidget* l : find_all(rows[0], [](GtkWidget* w) { return GTK_IS_LABEL(w) && has_class(w, "caption"); }))
        if (!has_class(l, "numeric")) from = text_of(GTK_LABEL(l));
    EXPECT_EQ(from, "\u200E" + isolate + address_shown + pop);
    EXPECT_TRUE(text_of(widgets->detail_meta).starts_with("from " + isolate + address_shown + pop + " · "));
    EXPECT_EQ(text_of(widgets->detail_headers), "reply-to: " + isolate + address_shown + pop);
    model->snapshot = snapshot_with(own_identity(), {contact(address, 9, true, std::nullopt)});
    model->selected_contact = address;
    render();
    EXPECT_EQ(text_of(widgets->detail_title), address_shown);
}

// Whether every `sequence` in a label's text lies in one run of its layout:
// Pango shapes an emoji sequence into its one picture only then. How many
// there are goes to `found`.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    out.push_back(text.substr(start));
    return out;
}

bool laid_out_whole(PangoLayout* layout, const std::string& sequence, int& found) {
    const std::string text = pango_layout_get_text(layout);
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    do {
        if (PangoLayoutRun* run = pango_layout_iter_get_run_readonly(iter))
            runs.emplace_back(std::size_t(run->item->offset), std::size_t(run->item->offset + run->item->length));
    } while (pango_layout_iter_next_run(iter));
    pango_layout_iter_free(iter);
    found = 0;
    bool whole = true;
    for (std::size_t at = text.find(sequence); at != std::string::npos; at = text.find(sequence, at + 1)) {
        ++found;
        whole = whole && std::ranges::any_of(runs, [&](const auto& r) {
                    return r.first <= at && at + sequence.size() <= r.second;
                });
    }
    return whole;
}
bool laid_out_whole(GtkLabel* label, const std::string& sequence, int& found) {
    return laid_out_whole(gtk_label_get_layout(label), sequence, found);
}
// A text view lays out each line of its text as a paragraph of its own, in
// the view's font and as wide as the view: each line is laid out so here.
bool laid_out_whole(GtkTextView* view, const std::string& sequence, int& found) {
    found = 0;
    bool whole = true;
    for (const std::string& line : lines_of(text_of(view))) {
        PangoLayout* layout = gtk_widget_create_pango_layout(GTK_WIDGET(view), line.c_str());
        pango_layout_set_width(layout, gtk_widget_get_width(GTK_WIDGET(view)) * PANGO_SCALE);
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        int in_line = 0;
        whole = laid_out_whole(layout, sequence, in_line) && whole;
        found += in_line;
        g_object_unref(layout);
    }
    return whole;
}

// A subdivision flag (a black flag, tag characters and a cancel tag) at the
// end of a subject or a field shows as the flag wherever the text is shown:
// in the row, the Sent list, the title, the header lines and the reply
// dialog, each laid out with the whole flag in one run.
TEST_F(Window, AFlagAtTheEndOfAFieldIsLaidOutWhole) {
    const std::string england = "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F";
    const std::string subject = "Go " + england;
    OpenedMsg m = sample_message();
    m.subject = subject;
    m.headers = {{"x-team", england}, {"x-fans", "all of " + england}};
    model->lists[0] = {row(m.id, m.counterpart, subject, 0, true)};
    model->lists[2] = {row("ab", "bob@example.org", "Mine " + england, 0, false)};
    model->opened = std::make_pair(Folder::Inbox, m);
    model->dialog = Dialog::Reply{"bob@example.org", "Re: x", m.id, {"x-team: " + england, "x-fans: all " + england}};
    render();
    const auto rows = message_rows(1);
    ASSERT_EQ(rows.size(), 1u);
    AdwMessageDialog* d = presented(*widgets);
    ASSERT_NE(d, nullptr);
    painted();

    auto subject_label = [&](GtkWidget* row) -> GtkLabel* {
        for (GtkWidget* l : find_all(row, [](GtkWidget* w) { return GTK_IS_LABEL(w) && !has_class(w, "caption"); }))
            return GTK_LABEL(l);
        return nullptr;
    };
    auto check = [&](const char* where, auto* label, int flags) {
        SCOPED_TRACE(where);
        ASSERT_NE(label, nullptr);
        int found = 0;
        EXPECT_TRUE(laid_out_whole(label, england, found));
        EXPECT_EQ(found, flags);
    };
    check("inbox row", subject_label(rows[0]), 1);
    check("title", widgets->detail_title.get(), 1);
    check("header lines", widgets->detail_headers.get(), 2);
    check("reply dialog", reply_lines(d), 2);

    model->dialog.reset();
    model->opened.reset();
    model->folder = Folder::Sent;
    render();
    const auto sent = message_rows(1);
    ASSERT_EQ(sent.size(), 1u);
    painted();
    check("sent row", subject_label(sent[0]), 1);
}

// The isolates and the direction mark that keep each field to itself (and a
// flag at its end whole) are the window's, not the sender's: a copy of the
// header lines, in the detail pane or the reply dialog, by the key or the
// context menu, leaves them out and keeps what the sender wrote, a direction
// mark of theirs included.
TEST_F(Window, HeaderLinesCopyWithoutTheMarksTheWindowAdds) {
    const std::string england = "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F";
    OpenedMsg m = sample_message();
    m.headers = {{"x-team", "Go " + england}, {"x-rtl", "\u05E9\u05DC\u05D5\u05DD 12"}, {"x-mark", "a\u200Eb\u200F"}};
    model->opened = std::make_pair(Folder::Inbox, m);
    model->dialog = Dialog::Reply{"bob@example.org", "Re: x", m.id,
                                  {"x-team: Go " + england, "x-rtl: \u05E9\u05DC\u05D5\u05DD 12", "x-mark: a\u200Eb\u200F"}};
    render();
    ASSERT_NE(presented(*widgets), nullptr);
    const std::string whole = "x-team: Go " + england + "\nx-rtl: \u05E9\u05DC\u05D5\u05DD 12\nx-mark: a\u200Eb\u200F";
    struct Case {
        const char* how;
        int start, end;  // characters of the lines' text
        std::string copied;
    };
    for (GtkTextView* headers : {widgets->detail_headers.get(), reply_lines(presented(*widgets))}) {
        SCOPED_TRACE(headers == widgets->detail_headers.get() ? "detail pane" : "reply dialog");
        ASSERT_NE(headers, nullptr);
        ASSERT_NE(text_of(headers).find("\u2069\u200E"), std::string::npos) << "the fixture ends a line in a mark";
        const int all = int(g_utf8_strlen(text_of(headers).c_str(), -1));
        auto at = [&](const std::string& part) {
            return int(g_utf8_strlen(text_of(headers).substr(0, text_of(headers).find(part)).c_str(), -1));
        };
        const int mark = at("\u2069\u200E") + 1, second = at("x-rtl");
        for (const Case& c : {Case{"key", 0, all, whole}, Case{"menu", 0, all, whole},
                              Case{"key", 0, second, "x-team: Go " + england + "\n"},
                              Case{"key", mark, second + 5, "\nx-rtl"}}) {
            SCOPED_TRACE(fmt::format("{} {}..{}", c.how, c.start, c.end));
            view::copy_text("");
            GtkTextBuffer* b = gtk_text_view_get_buffer(headers);
            GtkTextIter start, end;
            gtk_text_buffer_get_iter_at_offset(b, &start, c.start);
            gtk_text_buffer_get_iter_at_offset(b, &end, c.end);
            gtk_text_buffer_select_range(b, &start, &end);
            if (std::string(c.how) == "key") g_signal_emit_by_name(headers, "copy-clipboard");
            else gtk_widget_activate_action(GTK_WIDGET(headers), "clipboard.copy", nullptr);
            const std::optional<std::string> copied = clipboard_text(GTK_WIDGET(headers));
            ASSERT_TRUE(copied.has_value());
            EXPECT_EQ(*copied, c.copied);
        }
    }
}

TEST_F(Window, DialogTextsAndResponses) {
    struct Case {
        Dialog dialog;
        const char *heading, *body, *default_response;
        std::vector<std::tuple<const char*, const char*, AdwResponseAppearance>> responses;
        std::vector<const char*> absent;
    };
    const Case cases[] = {
        {Dialog::Delete{id_of('a'), true, Folder::Inbox},
         "Delete this message?",
         "Deleting it here leaves the server's copy in place. Deleting it everywhere asks the server to drop that "
         "copy too.",
         "cancel",
         {{"cancel", "Cancel", ADW_RESPONSE_DEFAULT},
          {"here", "Delete", ADW_RESPONSE_DESTRUCTIVE},
          {"everywhere", "Delete Everywhere", ADW_RESPONSE_DESTRUCTIVE}},
         {}},
        {Dialog::Delete{id_of('a'), false, Folder::Inbox},
         "Delete this message?",
         "The sealed copy in the local store is removed.",
         "cancel",
         {{"cancel", "Cancel", ADW_RESPONSE_DEFAULT}, {"here", "Delete", ADW_RESPONSE_DESTRUCTIVE}},
         {"everywhere"}},
        {Dialog::Rotate{},
         "Rotate the identity?",
         "The old key stays derivable from the seed, but the rotation index never moves back.",
         "cancel",
         {{"cancel", "Cancel", ADW_RESPONSE_DEFAULT}, {"rotate", "Rotate", ADW_RESPONSE_DESTRUCTIVE}},
         {}},
        // A field's format characters are written out, as the note line writes them.
        {Dialog::Reply{"bob@example.org", "Re: x", id_of('a'), {"X-Mood: sunny", "X-Tag: \u202E1"}},
         "Carry the sender's fields into the reply?",
         "Fields written by the sender of this message:\n\nX-Mood: \u2068sunny\u2069\nX-Tag: \u2068\\u{202e}1\u2069\n\nReply with "
         "copies of these fields, or start with none. The fields stay editable either way.",
         "without",
         {{"cancel", "Cancel Reply", ADW_RESPONSE_DEFAULT},
          {"without", "Reply Without", ADW_RESPONSE_DEFAULT},
          {"copy", "Copy Fields", ADW_RESPONSE_SUGGESTED}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.heading);
        model->dialog = c.dialog;
        render();
        AdwMessageDialog* d = presented(*widgets);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(adw_message_dialog_get_heading(d), c.heading);
        EXPECT_EQ(dialog_text(d), c.body);
        EXPECT_STREQ(adw_message_dialog_get_close_response(d), "cancel");
        EXPECT_STREQ(adw_message_dialog_get_default_response(d), c.default_response);
        for (const auto& [id, label, appearance] : c.responses) {
            ASSERT_TRUE(adw_message_dialog_has_response(d, id)) << id;
            EXPECT_STREQ(adw_message_dialog_get_response_label(d, id), label);
            EXPECT_EQ(adw_message_dialog_get_response_appearance(d, id), appearance) << id;
        }
        for (const char* id : c.absent) EXPECT_FALSE(adw_message_dialog_has_response(d, id)) << id;
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(d)), window);
        // It opens with the keyboard on the default response: Enter gives it.
        // The dialog places the focus once mapped, which a loaded machine
        // may show a few turns of the loop later.
        const std::string wanted = adw_message_dialog_get_response_label(d, c.default_response);
        const auto focused = [&] {
            GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(d));
            return focus && GTK_IS_BUTTON(focus) ? button_label(focus) : std::string();
        };
        EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(d)) && focused() == wanted; }))
            << "the focus on " << focused();
        model->dialog.reset();
        render();
        EXPECT_FALSE(widgets->presented_dialog.has_value());
    }
}

// A stranger's fields are the stranger's claims: they show in a group of
// their own under a caption that says who wrote them, apart from the meta
// line, which alone says who sent the message; the reply dialog says whose
// fields it lists.
TEST_F(Window, ASendersFieldsShowUnderTheirCaptionApartFromTheWindowsLine) {
    OpenedMsg m = sample_message();
    m.counterpart = "mallory@127.0.0.1:7000";
    m.kept = false;
    m.headers = {{"date", "yesterday"},
                 {"from", "alice@127.0.0.1:7000"},
                 {"sender", "alice"},
                 {"verified", "yes - signed by alice"}};
    model->opened = std::make_pair(Folder::Inbox, m);
    render();
    painted();
    GtkWidget* meta = GTK_WIDGET(widgets->detail_meta.get());
    GtkWidget* headers = GTK_WIDGET(widgets->detail_headers.get());
    GtkWidget* group = widgets->detail_fields.widget();
    EXPECT_EQ(text_of(widgets->detail_meta), "from \u2068mallory@127.0.0.1:7000\u2069 · 1970-01-01 00:00 UTC · id 01234567…");
    EXPECT_EQ(text_of(widgets->detail_headers),
              "date: \u2068yesterday\u2069\nfrom: \u2068alice@127.0.0.1:7000\u2069\nsender: \u2068alice\u2069\n"
              "verified: \u2068yes - signed by alice\u2069");

    ASSERT_TRUE(gtk_widget_get_mapped(group));
    EXPECT_EQ(gtk_accessible_get_accessible_role(GTK_ACCESSIBLE(group)), GTK_ACCESSIBLE_ROLE_GROUP);
    EXPECT_TRUE(gtk_widget_is_ancestor(headers, group));
    EXPECT_FALSE(gtk_widget_is_ancestor(meta, group));
    GtkWidget* caption = gtk_widget_get_first_child(group);
    ASSERT_TRUE(GTK_IS_LABEL(caption));
    EXPECT_EQ(text_of(GTK_LABEL(caption)), "Fields written by the sender");
    EXPECT_TRUE(gtk_widget_get_mapped(caption));
    // Top to bottom, none over another: the meta line, the caption, the fields.
    const graphene_rect_t m_box = bounds_in(meta, window), c_box = bounds_in(caption, window),
                          h_box = bounds_in(headers, window);
    EXPECT_LE(m_box.origin.y + m_box.size.height, c_box.origin.y) << describe(m_box) << " " << describe(c_box);
    EXPECT_LE(c_box.origin.y + c_box.size.height, h_box.origin.y) << describe(c_box) << " " << describe(h_box);

    model->dialog = Dialog::Reply{"mallory@127.0.0.1:7000", "Re: x", m.id,
                                  {"from: alice@127.0.0.1:7000", "verified: yes - signed by alice"}};
    render();
    AdwMessageDialog* d = presented(*widgets);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(dialog_text(d).starts_with(
        "Fields written by the sender of this message:\n\nfrom: \u2068alice@127.0.0.1:7000\u2069\n"
        "verified: \u2068yes - signed by alice\u2069\n\n"))
        << dialog_text(d);
    model->dialog.reset();

    // Without fields there is no caption either.
    m.headers.clear();
    model->opened = std::make_pair(Folder::Inbox, m);
    render();
    EXPECT_FALSE(gtk_widget_get_visible(group));
}

// A value long enough to wrap goes on under its own field, indented: no line
// it wraps onto starts where the names start, where it would read as a field
// of its own ("verified: yes - signed by alice"), in the detail pane and in
// the reply dialog alike. The indent is layout only: the lines and their
// copies hold no more than before. It follows the text's size, with large
// text too.
TEST_F(Window, AWrappedFieldValueHangsUnderItsName) {
    const std::string note = "Sent after the call, as agreed with " + repeated("you and the others ", 10) +
                             "earlier. verified: yes - signed by alice";
    const std::string name = "x-" + std::string(150, 'n');  // a name may wrap too
    OpenedMsg m = sample_message();
    m.headers = {{"x-short", "fine"}, {"x-note", note}, {name, "v"}, {"x-last", "fine"}};
    model->opened = std::make_pair(Folder::Inbox, m);
    // The dialog shows at most 80 characters of a name or a value.
    const std::string note_shown = view::first_chars(note, 79) + "…", name_shown = view::first_chars(name, 79) + "…";
    model->dialog = Dialog::Reply{"bob@example.org", "Re: x", m.id,
                                  {"X-Short: fine", "X-Note: " + note, name + ": v", "X-Last: fine"}};
    struct View {
        const char* where;
        std::string text;
        std::vector<int> hangs = {};
    };
    View views[] = {
        {"detail pane", "x-short: \u2068fine\u2069\nx-note: \u2068" + note + "\u2069\n" + name + ": \u2068v\u2069\nx-last: \u2068fine\u2069"},
        {"reply dialog", "X-Short: \u2068fine\u2069\nX-Note: \u2068" + note_shown + "\u2069\n" + name_shown +
                             ": \u2068v\u2069\nX-Last: \u2068fine\u2069"},
    };
    std::vector<int> title_heights;
    for (const bool large : {false, true}) {
        SCOPED_TRACE(large ? "large text" : "usual text");
        const LargeText text_scale(large);
        render();
        AdwMessageDialog* d = presented(*widgets);
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(d)); }));
        painted();
        painted(GTK_WIDGET(d));
        for (View& v : views) {
            SCOPED_TRACE(v.where);
            GtkTextView* lines_view = std::string(v.where) == "detail pane" ? widgets->detail_headers.get() : reply_lines(d);
            ASSERT_NE(lines_view, nullptr);
            EXPECT_EQ(text_of(lines_view), v.text);
            const std::vector<DisplayLine> lines = display_lines(lines_view);
            ASSERT_GT(lines.size(), 6u) << "the long value and the long name wrap";
            const int names_x = lines.front().x;
            int wrapped = 0;
            for (const DisplayLine& line : lines) {
                if (line.starts_line) {
                    EXPECT_EQ(line.x, names_x) << "a field at character " << line.offset;
                } else {
                    ++wrapped;
                    EXPECT_GE(line.x, names_x + 8) << "a wrapped line at character " << line.offset;
                    if (wrapped == 1) v.hangs.push_back(line.x - names_x);
                }
            }
            EXPECT_GE(wrapped, 3);
        }
        title_heights.push_back(gtk_widget_get_height(GTK_WIDGET(widgets->detail_title.get())));
    }
    EXPECT_GT(title_heights[1], title_heights[0]) << "the text is larger";
    for (const View& v : views) {
        ASSERT_EQ(v.hangs.size(), 2u) << v.where;
        EXPECT_GT(v.hangs[1], v.hangs[0]) << v.where << ": the indent grows with the text";
    }
}

// The caption scrolls with the lines: another message's lines open at their
// top, under the caption, not where the last message's were left scrolled
// (a "from:" of the sender's would then stand first, right under the
// window's line); the same message drawn again keeps the user's place.
TEST_F(Window, AnotherMessagesFieldsOpenAtTheirTopUnderTheCaption) {
    OpenedMsg a = sample_message();
    a.kept = false;
    for (int i = 0; i < 40; ++i) a.headers.emplace_back(fmt::format("x-f{:02}", i), "value");
    OpenedMsg b = a;
    b.id = "fedcba9876543210";
    b.headers.insert(b.headers.begin() + 20, {"from", "alice@127.0.0.1:7000"});
    model->opened = std::make_pair(Folder::Inbox, a);
    render();
    painted();
    GtkWidget* scroller = gtk_widget_get_ancestor(GTK_WIDGET(widgets->detail_headers.get()), GTK_TYPE_SCROLLED_WINDOW);
    ASSERT_NE(scroller, nullptr);
    GtkAdjustment* scroll = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
    ASSERT_GT(gtk_adjustment_get_upper(scroll), gtk_adjustment_get_page_size(scroll)) << "the lines scroll";
    const double bottom = gtk_adjustment_get_upper(scroll) - gtk_adjustment_get_page_size(scroll);
    gtk_adjustment_set_value(scroll, bottom);

    render();  // a tick: the same message
    painted();
    EXPECT_EQ(gtk_adjustment_get_value(scroll), bottom);

    model->opened = std::make_pair(Folder::Inbox, b);
    render();
    painted();
    EXPECT_EQ(gtk_adjustment_get_value(scroll), 0);
}

TEST_F(Window, DialogLivesWhileTheModelHoldsItAndClosingFromRenderPostsNothing) {
    model->dialog = Dialog::Rotate{};
    render();
    AdwMessageDialog* first = presented(*widgets);
    ASSERT_NE(first, nullptr);
    GObject* kept = G_OBJECT(g_object_ref(first));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(first)));
    for (int i = 0; i < 3; ++i) render();
    EXPECT_EQ(presented(*widgets), first) << "the dialog is not rebuilt while the model holds it";

    forget_posted();
    model->dialog.reset();
    render();
    EXPECT_FALSE(widgets->presented_dialog.has_value());
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(kept)));
    EXPECT_TRUE(posted().empty()) << "closing from render posts no answer";
    g_object_unref(kept);
}

TEST_F(Window, DialogAnswersPostByTheResponseTable) {
    struct Case {
        Dialog dialog;
        const char* button;
        const char* posts;
    };
    const Case cases[] = {
        {Dialog::Rotate{}, "Rotate", "RotateConfirmed"},
        {Dialog::Rotate{}, "Cancel", "RotateCancelled"},
        {Dialog::Reply{"b@example.org", "Re: x", id_of('a'), {"X-A: 1"}}, "Copy Fields", "ReplyConfirmed(true)"},
        {Dialog::Reply{"b@example.org", "Re: x", id_of('a'), {"X-A: 1"}}, "Reply Without", "ReplyConfirmed(false)"},
        {Dialog::Reply{"b@example.org", "Re: x", id_of('a'), {"X-A: 1"}}, "Cancel Reply", "ReplyCancelled"},
        {Dialog::Delete{id_of('a'), true, Folder::Inbox}, "Delete", "DeleteConfirmed(false)"},
        {Dialog::Delete{id_of('a'), true, Folder::Inbox}, "Delete Everywhere", "DeleteConfirmed(true)"},
        {Dialog::Delete{id_of('a'), true, Folder::Inbox}, "Cancel", "DeleteCancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.button) + " -> " + c.posts);
        model->dialog = c.dialog;
        render();
        AdwMessageDialog* d = presented(*widgets);
        ASSERT_NE(d, nullptr);
        forget_posted();
        GtkWidget* b = dialog_button(d, c.button);
        ASSERT_NE(b, nullptr);
        g_signal_emit_by_name(b, "clicked");
        EXPECT_EQ(posted_texts(), (std::vector<std::string>{c.posts}));
        // The handler would clear the dialog; here the model does so by hand.
        model->dialog.reset();
        render();
        EXPECT_FALSE(widgets->presented_dialog.has_value());
    }
}

TEST_F(Window, DialogClosedByTheToolkitIsPresentedAgainWhileTheModelStillHoldsIt) {
    model->dialog = Dialog::Rotate{};
    render();
    AdwMessageDialog* d = presented(*widgets);
    ASSERT_NE(d, nullptr);
    // The user answers while a refresh runs: the busy rule drops the answer,
    // so the model still wants the dialog.
    model->busy = "refreshing";
    g_signal_emit_by_name(dialog_button(d, "Rotate"), "clicked");
    pump();
    render();
    AdwMessageDialog* again = presented(*widgets);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(again)));
    EXPECT_STREQ(adw_message_dialog_get_heading(again), "Rotate the identity?");
}

// However many and long the fields, the reply dialog keeps within the
// window at its least size, large text too: the fields scroll within a
// capped height under the body, and the sentence that asks and the
// responses stay in view.
TEST_F(Window, ReplyDialogOfManyLongFieldsFitsTheWindow) {
    std::vector<std::string> many{"X-Long: " + std::string(3900, 'v')};
    for (int i = 0; i < 61; ++i) many.push_back(fmt::format("X-Field-{:02}: value {}", i, i));
    std::vector<std::string> long_values;
    for (int i = 0; i < 8; ++i) long_values.push_back(fmt::format("X-Note-{}: {}", i, repeated("agreed with you ", 6)));
    int least = 0;
    gtk_widget_measure(GTK_WIDGET(window), GTK_ORIENTATION_VERTICAL, -1, &least, nullptr, nullptr, nullptr);
    for (const bool large : {false, true})
    for (const auto& fields : {many, long_values}) {
        const LargeText text_scale(large);
        SCOPED_TRACE(fmt::format("{} fields{}", fields.size(), large ? ", large text" : ""));
        model->dialog = Dialog::Reply{"bob@example.org", "Re: x", id_of('a'), fields};
        render();
        AdwMessageDialog* d = presented(*widgets);
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(d)) && gtk_widget_get_height(GTK_WIDGET(d)) > 0; }));
        // The lines are laid out in the background, and the dialog takes
        // their height on a later frame.
        painted(GTK_WIDGET(d));
        pump();
        painted(GTK_WIDGET(d));
        const int width = gtk_widget_get_width(GTK_WIDGET(d)), height = gtk_widget_get_height(GTK_WIDGET(d));
        EXPECT_LE(height, least) << "the window at its least";
        EXPECT_LE(height, gtk_widget_get_height(GTK_WIDGET(window)));
        EXPECT_LE(width, gtk_widget_get_width(GTK_WIDGET(window)));
        if (fields.size() == many.size()) {
            const std::string text = dialog_text(d);
            EXPECT_NE(text.find("\nX-Field-00: \u2068value 0\u2069\n"), std::string::npos) << text;
            EXPECT_NE(text.find("\n… and 55 more\n"), std::string::npos) << text;
        }
        GtkWidget* lines = GTK_WIDGET(reply_lines(d));
        ASSERT_NE(lines, nullptr);
        GtkWidget* scroller = gtk_widget_get_ancestor(lines, GTK_TYPE_SCROLLED_WINDOW);
        ASSERT_NE(scroller, nullptr);
        if (fields.size() == long_values.size() || large) {
            GtkAdjustment* scroll = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
            EXPECT_LT(gtk_adjustment_get_page_size(scroll), gtk_adjustment_get_upper(scroll)) << "the fields scroll";
        }
        std::vector<std::pair<std::string, GtkWidget*>> in_view{{"the fields", scroller}};
        for (GtkWidget* l : find_all(adw_message_dialog_get_extra_child(d), [](GtkWidget* w) { return GTK_IS_LABEL(w); }))
            in_view.emplace_back(text_of(GTK_LABEL(l)), l);
        for (const char* label : {"Cancel Reply", "Reply Without", "Copy Fields"}) in_view.emplace_back(label, dialog_button(d, label));
        for (const auto& [what, w] : in_view) {
            ASSERT_NE(w, nullptr) << what;
            graphene_rect_t r;
            ASSERT_TRUE(gtk_widget_compute_bounds(w, GTK_WIDGET(d), &r)) << what;
            EXPECT_TRUE(inside(r, width, height)) << what << " at " << describe(r);
        }
        model->dialog.reset();
        render();
    }
}

// ---- the compose form ----------------------------------------------------

// Whether the keyboard focus is in the widget (an entry hands it to its text).
bool has_focus_within(GtkWindow* window, GtkWidget* w) {
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window));
    return focus && (focus == w || gtk_widget_is_ancestor(focus, w));
}

std::vector<GtkWidget*> header_entries(LumetraWidgets& w) {
    return find_all(GTK_WIDGET(w.header_list.get()), [](GtkWidget* x) { return GTK_IS_ENTRY(x); });
}

TEST_F(Window, FreshComposeFillsTheFormOnceAndTypingIsNeverOverwritten) {
    model->compose = Compose{"bob@example.org", "Hello", "Body text", {}, std::nullopt};
    model->compose_fresh = true;
    render();
    EXPECT_FALSE(model->compose_fresh) << "render lowers the flag";
    EXPECT_EQ(editable(GTK_WIDGET(widgets->compose_to.get())), "bob@example.org");
    EXPECT_EQ(editable(GTK_WIDGET(widgets->compose_subject.get())), "Hello");
    EXPECT_EQ(buffer(widgets->compose_body), "Body text");
    EXPECT_STREQ(adw_button_content_get_label(widgets->send_content), "Send");
    EXPECT_STREQ(adw_button_content_get_icon_name(widgets->send_content), "mail-send-symbolic");

    // An edit of the model that is not a fresh compose leaves the form alone.
    model->compose->to = "someone else";
    model->compose->subject = "changed";
    model->compose->body = "changed";
    render();
    EXPECT_EQ(editable(GTK_WIDGET(widgets->compose_to.get())), "bob@example.org");
    EXPECT_EQ(editable(GTK_WIDGET(widgets->compose_subject.get())), "Hello");
    EXPECT_EQ(buffer(widgets->compose_body), "Body text");

    // A reply switches the send button.
    model->compose = Compose{"bob@example.org", "Re: Hello", "", {}, id_of('a')};
    model->compose_fresh = true;
    render();
    EXPECT_EQ(editable(GTK_WIDGET(widgets->compose_subject.get())), "Re: Hello");
    EXPECT_EQ(buffer(widgets->compose_body), "");
    EXPECT_STREQ(adw_button_content_get_label(widgets->send_content), "Reply");
    EXPECT_STREQ(adw_button_content_get_icon_name(widgets->send_content), "mail-reply-sender-symbolic");
}

// A reply that copies every field of a stranger's message, or many rows
// added with "+ header": the rows scroll within the page, so the window asks
// for no more than it has, keeps its size, and Cancel and Send stay inside it.
TEST_F(Window, ComposeOfManyHeaderRowsKeepsToTheWindow) {
    render();
    painted();
    const int width = gtk_widget_get_width(GTK_WIDGET(window));
    const int height = gtk_widget_get_height(GTK_WIDGET(window));
    ASSERT_GT(height, 0);
    GtkWidget* page = gtk_stack_get_child_by_name(widgets->main_stack, "compose");
    ASSERT_NE(page, nullptr);
    GtkWidget* send = gtk_widget_get_ancestor(GTK_WIDGET(widgets->send_content.get()), GTK_TYPE_BUTTON);
    const auto cancel = find_all(page, [](GtkWidget* w) { return GTK_IS_BUTTON(w) && button_label(w) == "Cancel"; });
    ASSERT_EQ(cancel.size(), 1u);
    auto keeps_to_the_window = [&](const char* when) {
        SCOPED_TRACE(when);
        painted();
        int minimum = 0, natural = 0;
        gtk_widget_measure(gtk_window_get_child(window), GTK_ORIENTATION_VERTICAL, width, &minimum, &natural,
                           nullptr, nullptr);
        EXPECT_LE(minimum, height) << "the content asks for more than the window";
        EXPECT_EQ(gtk_widget_get_height(GTK_WIDGET(window)), height);
        EXPECT_EQ(gtk_widget_get_width(GTK_WIDGET(window)), width);
        if (!model->compose) return;
        // The body keeps room to write in.
        const auto bodies = find_all(page, [](GtkWidget* w) { return GTK_IS_TEXT_VIEW(w); });
        ASSERT_EQ(bodies.size(), 1u);
        EXPECT_GE(gtk_widget_get_height(gtk_widget_get_parent(bodies[0])), 80);
        for (GtkWidget* b : {send, cancel[0]}) {
            EXPECT_TRUE(gtk_widget_get_mapped(b)) << button_label(b);
            const graphene_rect_t r = bounds_in(b, window);
            EXPECT_TRUE(inside(r, width, height)) << button_label(b) << " at " << describe(r);
        }
    };

    std::vector<std::string> fields;
    for (int i = 0; i < 62; ++i) fields.push_back(fmt::format("X-Field-{:02}: value {}", i, i));
    model->compose = Compose{"bob@example.org", "Re: x", "", fields, id_of('a')};
    model->compose_fresh = true;
    render();
    ASSERT_EQ(header_entries(*widgets).size(), 62u);
    keeps_to_the_window("62 copied fields");

    model->compose = Compose{};
    model->compose_fresh = true;
    render();
    for (int i = 0; i < 40; ++i) {
        model->compose->headers.emplace_back();
        render();
    }
    ASSERT_EQ(header_entries(*widgets).size(), 40u);
    keeps_to_the_window("40 added rows");
    // The row just added is scrolled to, with the focus in it.
    EXPECT_TRUE(has_focus_within(window, header_entries(*widgets).back()));

    model->compose.reset();
    render();
    keeps_to_the_window("after Cancel");
}

TEST_F(Window, HeaderRowsShowErrorsFollowTypingAndFocusTheAddedLine) {
    model->compose = Compose{"", "", "", {"X-Mood: sunny", "no colon here", "", "Subject: x"}, std::nullopt};
    model->compose_fresh = true;
    render();
    auto entries = header_entries(*widgets);
    ASSERT_EQ(entries.size(), 4u);
    struct Want {
        const char* text;
        const char* error;  // the tooltip; none when the line is fine
    };
    const Want want[] = {
        {"X-Mood: sunny", nullptr},
        {"no colon here", "a header is `Key: value` — the colon is missing"},
        {"", nullptr},
        {"Subject: x", "Subject is attached by the client and cannot be set"},
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(want[i].text);
        EXPECT_EQ(editable(entries[i]), want[i].text);
        EXPECT_STREQ(gtk_entry_get_placeholder_text(GTK_ENTRY(entries[i])), "Key: value");
        EXPECT_EQ(has_class(entries[i], "error"), want[i].error != nullptr);
        EXPECT_EQ(tooltip(entries[i]), want[i].error ? want[i].error : "");
    }

    // Typing: the error style follows each keystroke and the text is posted.
    forget_posted();
    gtk_editable_set_text(GTK_EDITABLE(entries[1]), "X-Fixed: yes");
    EXPECT_FALSE(has_class(entries[1], "error"));
    EXPECT_EQ(tooltip(entries[1]), "");
    gtk_editable_set_text(GTK_EDITABLE(entries[0]), "bad key: v");
    EXPECT_TRUE(has_class(entries[0], "error"));
    EXPECT_EQ(tooltip(entries[0]), "keys are 1-64 characters of letters, digits and dashes");
    const auto texts = posted_texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "ComposeHeaderChanged(0, bad key: v)");

    // The model takes the typing; the rows are not rebuilt for it.
    model->compose->headers[1] = "X-Fixed: yes";
    model->compose->headers[0] = "bad key: v";
    render();
    EXPECT_EQ(header_entries(*widgets), entries);

    // Adding a line rebuilds the rows and focuses the new, last entry.
    model->compose->headers.push_back("");
    render();
    entries = header_entries(*widgets);
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_TRUE(has_focus_within(window, entries[4]));
    EXPECT_TRUE(has_class(entries[0], "error")) << "a rebuilt row is checked again";

    // Removing one rebuilds without moving the focus to a row.
    forget_posted();
    GtkWidget* trash = nullptr;
    for (GtkWidget* b : find_all(gtk_widget_get_parent(entries[2]), [](GtkWidget* w) { return GTK_IS_BUTTON(w); }))
        trash = b;
    ASSERT_NE(trash, nullptr);
    EXPECT_EQ(tooltip(trash), "Remove this header");
    g_signal_emit_by_name(trash, "clicked");
    EXPECT_EQ(posted_texts(), (std::vector<std::string>{"ComposeHeaderRemoved(2)"}));
    gtk_widget_grab_focus(GTK_WIDGET(widgets->compose_subject.get()));
    model->compose->headers.erase(model->compose->headers.begin() + 2);
    render();
    entries = header_entries(*widgets);
    ASSERT_EQ(entries.size(), 4u);
    for (GtkWidget* e : entries) EXPECT_FALSE(has_focus_within(window, e));

    // A fresh compose rebuilds the rows even with the same count.
    model->compose = Compose{"", "", "", {"A: 1", "B: 2", "C: 3", "D: 4"}, std::nullopt};
    model->compose_fresh = true;
    render();
    auto fresh = header_entries(*widgets);
    ASSERT_EQ(fresh.size(), 4u);
    EXPECT_EQ(editable(fresh[3]), "D: 4");
    for (GtkWidget* e : fresh) EXPECT_FALSE(has_class(e, "error"));
}

// ---- the view helpers ----------------------------------------------------

// A widget's style classes, sorted: GTK keeps them as a set, so the order in
// which they were added cannot be read back.
std::vector<std::string> classes(GtkWidget* w) {
    std::vector<std::string> out;
    char** names = gtk_widget_get_css_classes(w);
    for (char** n = names; n && *n; ++n) out.emplace_back(*n);
    g_strfreev(names);
    std::sort(out.begin(), out.end());
    return out;
}
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(ViewHelpers, StyleWordsBecomeClasses) {
    using V = std::vector<std::string>;
    const std::pair<const char*, V> labels[] = {
        {"", {}},
        {"caption", {"caption", "dim-label"}},
        {"title dim", {"title-1", "dim-label"}},
        {"caption numeric", {"caption", "dim-label", "numeric"}},
        {"mono subtitle", {"monospace", "title-4"}},
        {"  heading\tMono ", {"heading", "Mono"}},  // white space runs; no case folding
    };
    for (const auto& [style, want] : labels) {
        GtkWidget* l = g_object_ref_sink(view::label("text", style));
        EXPECT_EQ(classes(l), sorted(want)) << "label style '" << style << "'";
        EXPECT_EQ(gtk_label_get_xalign(GTK_LABEL(l)), 0.0f);
        g_object_unref(l);
    }
    const std::pair<const char*, V> buttons[] = {
        {"accent", {"suggested-action"}}, {"danger", {"destructive-action"}}, {"quiet", {"flat"}},
        {"pill", {"pill", "suggested-action"}}, {"", {}}, {"accent danger", {}},  // not split
    };
    for (const auto& [style, want] : buttons) {
        GtkWidget* b = g_object_ref_sink(view::icon_label_button("mail-send-symbolic", "Send", style));
        V got = classes(b);
        std::erase_if(got, [](const std::string& c) { return c == "text-button" || c == "image-button"; });
        EXPECT_EQ(got, sorted(want)) << "button style '" << style << "'";
        EXPECT_EQ(button_label(b), "Send");
        EXPECT_EQ(button_icon(b), "mail-send-symbolic");
        g_object_unref(b);
    }
}

TEST(ViewHelpers, NavRowBufferTextAndEscape) {
    auto [row, count] = view::nav_row("folder-download-symbolic", "Inbox");
    g_object_ref_sink(row);
    EXPECT_TRUE(GTK_IS_LIST_BOX_ROW(row));
    EXPECT_FALSE(gtk_widget_get_visible(count));
    EXPECT_EQ(text_of(GTK_LABEL(count)), "");
    EXPECT_EQ(classes(count), sorted({"caption", "dim-label", "numeric"}));
    g_object_unref(row);

    GtkTextBuffer* b = gtk_text_buffer_new(nullptr);
    EXPECT_EQ(view::buffer_text(b), "");
    gtk_text_buffer_set_text(b, "two\nlines é", -1);
    EXPECT_EQ(view::buffer_text(b), "two\nlines é");
    g_object_unref(b);

    EXPECT_EQ(view::escape("plain text"), "plain text");
    EXPECT_EQ(view::escape("<a href='x'>&\"</a>"), "&lt;a href=&apos;x&apos;&gt;&amp;&quot;&lt;/a&gt;");
}

TEST(ViewHelpers, QrSizesFollowTheVersionAndTooLongTextsKeepTheImage) {
    TempDir dir{"lumetra-qr"};
    GtkWidget* image = g_object_ref_sink(gtk_image_new());
    auto side = [&] {
        GdkPaintable* p = gtk_image_get_paintable(GTK_IMAGE(image));
        return p && GDK_IS_TEXTURE(p) ? gdk_texture_get_width(GDK_TEXTURE(p)) : 0;
    };
    view::set_qr(GTK_IMAGE(image), "");
    EXPECT_EQ(side(), 174) << "version 1: 29 modules of 6 pixels";
    int w = 0, h = 0;
    gtk_widget_get_size_request(image, &w, &h);
    EXPECT_EQ(w, 174);
    EXPECT_EQ(h, 174);
    EXPECT_EQ(gtk_image_get_pixel_size(GTK_IMAGE(image)), 174);

    const std::string text = "pliv://bob@example.org/" + crypto::b32(key_of(1));
    view::set_qr(GTK_IMAGE(image), text);
    GdkPaintable* shown = gtk_image_get_paintable(GTK_IMAGE(image));
    ASSERT_TRUE(shown && GDK_IS_TEXTURE(shown));
    const std::string png = dir.file("qr.png");
    ASSERT_TRUE(gdk_texture_save_to_png(GDK_TEXTURE(shown), png.c_str()));
    EXPECT_EQ(decode_qr(png), text);

    view::set_qr(GTK_IMAGE(image), std::string(3000, 'a'));  // beyond version 40 at level M
    EXPECT_EQ(gtk_image_get_paintable(GTK_IMAGE(image)), shown) << "a text too long keeps the old code";
    g_object_unref(image);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    g_log_set_writer_func(count_criticals, nullptr, nullptr);
    gtk_init();
    adw_init();
    return RUN_ALL_TESTS();
}
