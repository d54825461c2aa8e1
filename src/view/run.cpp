// The toolkit application around the root component: start-up, the window,
// rendering through the component's Display, and shutdown.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

#include <csignal>
#include <glib-unix.h>

#include <fmt/format.h>

#include "compat.h"
#include "config_dir.h"
#include "helpers.h"
#include "lost_display.h"
#include "texts.h"
#include "widgets.h"

namespace view {

namespace {

using namespace std::chrono_literals;

// The window as the component's display. Once the window is closing nothing
// is rendered any more: its widgets are being torn down; nor once its
// display has gone. While it is hidden until what a close waits for has
// ended (sends, operations that change the account), nothing is rendered
// either; each update tells whether it has, or whether one failed, which
// shows the window again, unless a signal ended the program: then it ends
// once the wait is over, whatever its outcome.
class WindowDisplay final : public runtime::Display {
  public:
    void render(Lumetra& model, const runtime::Sender& sender) override {
        if (hidden) {
            if (!ending && model.failures_at_close() != failed_when_hidden && failed_meanwhile) {
                failed_meanwhile();  // shows the window: rendered below
            } else {
                if (!model.close_waits() && waits_over) waits_over();
                return;
            }
        }
        if (closing || display_lost || !widgets) return;
        view::render(model, *widgets, sender);
    }

    void copy_to_clipboard(const std::string& text) override {
        if (!display_lost) copy_text(text.c_str());
    }

    std::optional<LumetraWidgets> widgets;
    bool closing = false;
    bool hidden = false;
    bool display_lost = false;  // the connection to the display has gone: no toolkit call may be made
    bool ending = false;        // a signal ended the program: no failure shows the window again
    std::size_t failed_when_hidden = 0;  // the model's failures_at_close when the window was hidden
    std::function<void()> waits_over;
    std::function<void()> failed_meanwhile;
};

struct App {
    std::filesystem::path dir;
    std::string id;  // the application id: its name on the session bus
    runtime::Component component;
    WindowDisplay display;
    GtkWindow* window = nullptr;  // null once destroyed
    guint close_wait = 0;         // the timer of a hidden window's wait for what its close waits for
    guint destroy_idle = 0;       // the hidden window's destruction, due once that has ended
    bool waited_out = false;      // that wait ran out: the end of the run waits no longer
    // The question at a close whose compose form could not be saved, while
    // it is open, with its response handler.
    Ref<GtkWidget> close_question;
    gulong close_answer = 0;
    bool close_chosen = false;  // its answer: close without the draft
    std::vector<guint> signal_sources;  // SIGTERM, SIGHUP and SIGINT, while the window runs
    // This process owns the configuration directory while it holds this
    // lock; it belongs to the run, which lets it go after the app is gone.
    std::optional<config_dir::Lock>* lock = nullptr;
    bool refused = false;  // another process owns it: the run only tells the user so
    GDBusConnection* bus = nullptr;  // the session bus while this is the primary instance
    bool name_given_up = false;      // the run is ending: its name on the bus has gone
    std::array<gulong, 2> after_close{};  // an activation waits for Close's press to end
    // A start came while Close was being pressed: the close that press makes
    // is called off, and the window stays. Hiding it then would race any
    // accessibility client reading it, which GTK answers with a broken
    // reference (a crash) once the window it counted has gone hidden.
    bool close_called_off = false;
};

// The name that a run which holds the directory's lock owns from the moment
// it gives up the application's name until its process ends (when the bus
// lets it go): a start that becomes the primary instance meanwhile finds the
// lock held and learns from it that the lock is about to be let go.
std::string ending_name(const std::string& id) { return id + ".Ending"; }

// One call to the bus itself; the first value of its answer, none when the
// call failed.
GVariant* bus_call(GDBusConnection* bus, const char* method, GVariant* args, const char* answer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, args, G_VARIANT_TYPE(answer),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    g_clear_error(&error);
    if (!reply) return nullptr;
    GVariant* first = g_variant_get_child_value(reply, 0);
    g_variant_unref(reply);
    return first;
}

// Takes a name on the bus unless another connection has it.
bool own_name(GDBusConnection* bus, const std::string& name) {
    constexpr guint32 DO_NOT_QUEUE = 4, PRIMARY_OWNER = 1;
    GVariant* got = bus_call(bus, "RequestName", g_variant_new("(su)", name.c_str(), DO_NOT_QUEUE), "(u)");
    const bool owned = got && g_variant_get_uint32(got) == PRIMARY_OWNER;
    if (got) g_variant_unref(got);
    return owned;
}

void release_name(GDBusConnection* bus, const std::string& name) {
    if (GVariant* released = bus_call(bus, "ReleaseName", g_variant_new("(s)", name.c_str()), "(u)"))
        g_variant_unref(released);
}

bool name_has_owner(GDBusConnection* bus, const std::string& name) {
    GVariant* has = bus_call(bus, "NameHasOwner", g_variant_new("(s)", name.c_str()), "(b)");
    const bool owned = has && g_variant_get_boolean(has);
    if (has) g_variant_unref(has);
    return owned;
}

// The run is about to end: the application's name goes before the process
// stops listening, so that a start from now on becomes the primary instance
// itself (and waits for the directory's lock) rather than handing its
// activation to a process that ends without answering it. A run that holds
// the lock says so by owning the ending name first.
void give_up_name(App* app) {
    if (!app->bus || app->name_given_up) return;
    if (!app->refused) own_name(app->bus, ending_name(app->id));
    release_name(app->bus, app->id);
    app->name_given_up = true;
}

// An activation reached the run after it had decided to end: it goes on, as
// the primary instance again, unless a start has become that meanwhile
// (that one shows its own window once this process has gone). Whether the
// run goes on.
bool take_name_back(App* app) {
    if (!app->name_given_up) return true;
    if (!own_name(app->bus, app->id)) return false;
    if (!app->refused) release_name(app->bus, ending_name(app->id));
    app->name_given_up = false;
    return true;
}

// Ends the run: the window goes from the screen at once, the application's
// name goes from the bus, and the window is destroyed (which ends the run)
// only once every activation that reached the process before its name went
// has been heard: they are queued already, and the destruction waits behind
// them at a lower priority. One that comes calls it off (activate).
void end_run(App* app) {
    if (app->close_wait) g_source_remove(app->close_wait);
    app->close_wait = 0;
    app->display.hidden = false;
    app->display.closing = true;
    if (!app->window || app->destroy_idle) return;
    gtk_widget_set_visible(GTK_WIDGET(app->window), FALSE);
    give_up_name(app);
    app->destroy_idle = g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer data) -> gboolean {
            auto* a = static_cast<App*>(data);
            a->destroy_idle = 0;
            if (a->window) gtk_window_destroy(a->window);
            return G_SOURCE_REMOVE;
        },
        app, nullptr);
}

// Shows a hidden window again, as it stands: a relaunch reached this
// process, or a send or an account's change failed while it waited.
void show_again(App* app) {
    if (app->close_wait) g_source_remove(app->close_wait);
    app->close_wait = 0;
    if (app->destroy_idle) g_source_remove(app->destroy_idle);
    app->destroy_idle = 0;
    app->display.hidden = false;
    app->display.closing = false;
    gtk_window_present(app->window);
}

// Lets the closing window go, its compose dealt with. While messages are
// being sent, or the account changed at its server (registered, recalled,
// rotated, its accept tokens uploaded), it is only hidden: the process goes
// on (the application keeps its window) until their results are in, so that
// drafts.txt and the store learn how each ended, one that fails shows the
// window again with its note, and a relaunch, which reaches this process,
// shows the window again as it stands. Otherwise the run ends.
void let_window_go(App* app) {
    Lumetra* model = app->component.model();
    if (!model || !model->close_waits() || app->display.hidden) return end_run(app);
    model->stop->store(true);  // a running fetch ends, as when the window goes
    app->display.hidden = true;
    app->display.failed_when_hidden = model->failures_at_close();
    gtk_widget_set_visible(GTK_WIDGET(app->window), FALSE);
    app->close_wait = g_timeout_add(
        guint(model->close_wait().count()),
        [](gpointer data) -> gboolean {
            auto* a = static_cast<App*>(data);
            a->close_wait = 0;
            a->waited_out = true;
            end_run(a);
            return G_SOURCE_REMOVE;
        },
        app);
}

void close_now(App* app) {
    if (app->window) let_window_go(app);
}

void drop_close_question(App* app) {
    if (!app->close_question) return;
    GtkWidget* question = app->close_question.widget();
    if (g_signal_handler_is_connected(question, app->close_answer))
        g_signal_handler_disconnect(question, app->close_answer);
    if (compat::alert_dialog_is_open(question)) compat::alert_dialog_close(question);
    app->close_question = {};
}

// The compose form, or a draft left earlier, could not be kept (drafts.txt
// cannot be written): the window stays, form and all, until the user
// chooses to close without it.
void ask_before_closing(App* app, const std::string& why) {
    // With no form open, it is a draft left earlier whose write failed.
    const Lumetra* model = app->component.model();
    const char* what = model && model->compose ? "The message in the compose form could not be kept as a draft"
                                               : "A draft left earlier could not be saved";
    const std::string body =
        fmt::format("{} ({}). Close the window without it, or keep the window open?", what, shown(why));
    GtkWidget* question = compat::alert_dialog_new(app->window, "Draft Not Saved", body.c_str());
    compat::alert_dialog_add_response(question, "keep", "Keep Window", ADW_RESPONSE_SUGGESTED);
    compat::alert_dialog_add_response(question, "close", "Close Without Draft", ADW_RESPONSE_DESTRUCTIVE);
    compat::alert_dialog_set_close_response(question, "keep");
    compat::alert_dialog_set_default_response(question, "keep");
    app->close_answer =
        connect<void(GtkWidget*, const char*)>(question, "response", [app](GtkWidget*, const char* response) {
            app->close_chosen = g_strcmp0(response, "close") == 0;
            // Not from inside the dialog's own signal, which dropping it ends.
            g_idle_add(
                [](gpointer data) -> gboolean {
                    auto* a = static_cast<App*>(data);
                    drop_close_question(a);
                    if (a->close_chosen) close_now(a);
                    return G_SOURCE_REMOVE;
                },
                app);
        });
    app->close_question = Ref<GtkWidget>(question);
    compat::alert_dialog_present(question, app->window);
}

// Closing the window keeps an open compose as a draft; when that cannot be
// written, the user is asked first.
gboolean close_request(App* app) {
    if (app->close_question) return TRUE;  // asked already: the answer decides
    if (app->close_called_off) return TRUE;  // a start came meanwhile: the window stays
    if (auto kept = app->component.keep_compose(); !kept) {
        // The note line tells it too, under the question.
        if (Lumetra* model = app->component.model()) app->display.render(*model, app->component.sender());
        ask_before_closing(app, kept.error());
        return TRUE;
    }
    let_window_go(app);
    return TRUE;  // the run destroys the window when it ends
}

// SIGTERM, SIGHUP and SIGINT (the session ends, the terminal closes, Ctrl+C)
// end the program as closing its window does, asking nothing: a compose that
// cannot be saved goes (a draft it was opened from is still in drafts.txt),
// and what is still running is waited for as then. But the program ends once
// that wait is over, whatever its outcome: nobody may be there to read the
// window (the session is ending), and its notes are in drafts.txt and the
// store. A window hidden by a close before hears it too.
gboolean end_on_signal(gpointer data) {
    auto* app = static_cast<App*>(data);
    app->display.ending = true;
    if (!app->window || app->display.hidden || app->display.closing) return G_SOURCE_CONTINUE;
    drop_close_question(app);
    (void)app->component.keep_compose();
    close_now(app);
    return G_SOURCE_CONTINUE;
}

// Whether a button's press is under way: held down by the pointer, or
// pressed from the keyboard or the accessibility tree, which GTK clicks
// only a moment later.
bool pressed(GtkWidget* button) {
    return (gtk_widget_get_state_flags(button) & GTK_STATE_FLAG_ACTIVE) ||
           gtk_widget_has_css_class(button, "keyboard-activating");
}

// The window's close button while its press is under way (the close is
// still to come); null when none is.
GtkWidget* close_under_way(GtkWidget* root) {
    for (GtkWidget* child = gtk_widget_get_first_child(root); child; child = gtk_widget_get_next_sibling(child)) {
        if (GTK_IS_BUTTON(child) && pressed(child) &&
            g_strcmp0(gtk_actionable_get_action_name(GTK_ACTIONABLE(child)), "window.close") == 0)
            return child;
        if (GtkWidget* found = close_under_way(child)) return found;
    }
    return nullptr;
}

void activate(App* app);

// The press of Close is over: the close it makes (if any) comes in the
// same turn, and the activation that waited for it is answered after that.
void press_over(GtkWidget* button, App* app) {
    if (pressed(button)) return;
    for (const gulong handler : std::exchange(app->after_close, {}))
        if (handler) g_signal_handler_disconnect(button, handler);
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* a = static_cast<App*>(data);
            a->close_called_off = false;
            activate(a);
            return G_SOURCE_REMOVE;
        },
        app);
}

// A start came while Close was being pressed, that is after the user
// pressed it: it is answered once the press is over and its close handled
// (the window then shows again, or stayed when that close was called off),
// not before, when the close would hide the window right after.
void activate_after_close(App* app, GtkWidget* close) {
    if (app->after_close[0]) return;
    // Forgotten also when the button goes first.
    const GClosureNotify forget = [](gpointer data, GClosure*) { static_cast<App*>(data)->after_close = {}; };
    app->after_close[0] = g_signal_connect_data(
        close, "notify::css-classes", G_CALLBACK(+[](GtkWidget* b, GParamSpec*, App* a) { press_over(b, a); }), app,
        forget, GConnectFlags(0));
    app->after_close[1] = g_signal_connect_data(
        close, "state-flags-changed", G_CALLBACK(+[](GtkWidget* b, GtkStateFlags, App* a) { press_over(b, a); }), app,
        forget, GConnectFlags(0));
}

void activate(App* app) {
    if (!app->window) return;
    if (GtkWidget* close = close_under_way(GTK_WIDGET(app->window))) {
        // The window has not gone yet: it stays, rather than hiding and
        // showing again while the start that came is told it shows.
        if (!app->display.hidden && !app->destroy_idle && !app->display.closing) app->close_called_off = true;
        return activate_after_close(app, close);
    }
    // A hidden window, or one whose run is ending, shows again; one that
    // GTK is destroying right now cannot, but its run gave up its name
    // before that, so this activation reached it earlier.
    if (app->display.hidden || app->destroy_idle) {
        if (!take_name_back(app)) return;  // the start that has the name now shows its own window
        app->waited_out = false;
        app->display.ending = false;  // the user is back: the window tells again
        show_again(app);
        if (Lumetra* model = app->component.model()) app->display.render(*model, app->component.sender());
        return;
    }
    if (app->display.closing) return;
    gtk_window_present(app->window);
}

// The run whose window a lost display ends: set while run_app runs.
App* running_app = nullptr;

// The display has gone (the X server ended, a remote session dropped): the
// window can be neither shown nor closed any more, and no toolkit call may
// be made. The program ends as closing the window ends it, asking nothing:
// an open compose form is kept as a draft, and the sends, changes of the
// account and backups still running are waited for as then, without the
// main loop (whose toolkit sources would use the lost connection). Then the
// process ends, with status 1 as it did before without a word.
[[noreturn]] void end_for_lost_display() {
    std::fputs("The connection to the display was lost; Lumetra ends as when its window is closed.\n", stderr);
    if (App* app = std::exchange(running_app, nullptr); app && !app->refused) {
        app->display.display_lost = true;
        // A start from now on runs its own window (on a display that
        // works), once this process has let the directory go.
        give_up_name(app);
        // From here on a signal ends the process at once.
        for (const guint source : app->signal_sources) g_source_remove(source);
        app->signal_sources.clear();
        auto kept = app->component.end_without_loop(app->waited_out ? std::optional(0ms) : std::nullopt);
        if (!kept)
            std::fprintf(stderr, "The message in the compose form could not be kept as a draft (%s).\n",
                         kept.error().c_str());
    }
    std::exit(1);
}

// Another process owns the configuration directory (or it cannot be
// locked): this one opens nothing there and writes nothing, tells the user
// on standard error and in a small window, and ends with status 1 once the
// window is closed. A start meanwhile shows that window again.
void refuse(GtkApplication* application, App* app, const config_dir::LockFailure& failure) {
    app->refused = true;
    const std::string dir = app->dir.string();
    const std::string text =
        failure.held ? fmt::format("Lumetra is already running with the configuration directory {}.", dir)
                     : fmt::format("The configuration directory {} cannot be locked: {}.", dir, failure.text);
    std::fprintf(stderr, "%s\n", text.c_str());

    GtkWidget* window = gtk_window_new();
    gtk_window_set_title(GTK_WINDOW(window), "lumetra");
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_application(GTK_WINDOW(window), application);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    for (auto set_margin : {gtk_widget_set_margin_top, gtk_widget_set_margin_bottom, gtk_widget_set_margin_start,
                            gtk_widget_set_margin_end})
        set_margin(box, 24);
    GtkWidget* heading = label(failure.held ? "Already Running" : "Cannot Start", "title-2");
    GtkWidget* body = gtk_label_new(text.c_str());  // plain text, never markup
    gtk_label_set_wrap(GTK_LABEL(body), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(body), 48);
    gtk_label_set_xalign(GTK_LABEL(body), 0);
    GtkWidget* close = gtk_button_new_with_label("Close");
    gtk_widget_set_halign(close, GTK_ALIGN_END);
    g_signal_connect_swapped(close, "clicked", G_CALLBACK(gtk_window_close), window);
    g_signal_connect_swapped(window, "close-request", G_CALLBACK(+[](App* a) -> gboolean {
                                 end_run(a);
                                 return TRUE;
                             }),
                             app);
    g_signal_connect_swapped(window, "destroy", G_CALLBACK(+[](App* a) { a->window = nullptr; }), app);
    app->window = GTK_WINDOW(window);
    gtk_box_append(GTK_BOX(box), heading);
    gtk_box_append(GTK_BOX(box), body);
    gtk_box_append(GTK_BOX(box), close);
    gtk_window_set_child(GTK_WINDOW(window), box);
    gtk_window_set_default_widget(GTK_WINDOW(window), close);
    gtk_window_present(GTK_WINDOW(window));
}

// Runs in the primary instance alone: a start that reaches a running
// process over the session bus hands it its activation instead.
void start_up(GtkApplication* application, App* app) {
    app->bus = g_application_get_dbus_connection(G_APPLICATION(application));
    auto lock = [app] {
        auto first = config_dir::lock(app->dir);
        if (first || !first.error().held || !app->bus) return first;
        // Held by a run of this directory that is ending on this bus: it
        // gave up the application's name, which made this start the primary
        // instance, and lets the lock go moments later. Anything else
        // holding it is another process that runs on (no shared bus, or
        // another one). Tried again either way: the run may have ended just
        // now.
        return config_dir::lock(app->dir, name_has_owner(app->bus, ending_name(app->id)));
    }();
    if (!lock) return refuse(application, app, lock.error());
    if (!lock->guarded())
        std::fprintf(stderr, "The file system of %s has no locks: another process could open the directory too.\n",
                     app->dir.c_str());
    app->lock->emplace(std::move(*lock));
    app->window = new_window();
    gtk_window_set_application(app->window, application);
    g_signal_connect_swapped(app->window, "close-request", G_CALLBACK(close_request), app);
    g_signal_connect_swapped(app->window, "destroy", G_CALLBACK(+[](App* a) { a->window = nullptr; }), app);
    app->display.waits_over = [app] { end_run(app); };
    app->display.failed_meanwhile = [app] { show_again(app); };
    auto started = Lumetra::init(app->dir);
    if (!started) {
        std::fprintf(stderr, "%s\n", started.error().c_str());
        std::exit(1);
    }
    app->display.widgets.emplace(LumetraWidgets::new_(app->window, app->component.sender()));
    // Starts the first operations and renders once, so the first page shows
    // before any input.
    app->component.start(std::move(started->model), app->display, std::move(started->ops));
    for (const int signal : {SIGTERM, SIGHUP, SIGINT})
        app->signal_sources.push_back(g_unix_signal_add(signal, end_on_signal, app));
}

// A start that found the application's name taken hands its activation to
// the process that has it and waits for the answer: that process shows its
// window. None when it has gone meanwhile (its run was ending and gave the
// name up), and this start is to try again.
bool activated_there(GApplication* application, const std::string& id) {
    GDBusConnection* bus = g_application_get_dbus_connection(application);
    if (!bus) return false;
    // The object path the application's id gives, as GApplication makes it.
    std::string path = "/" + id;
    std::ranges::replace(path, '.', '/');
    std::ranges::replace(path, '-', '_');
    GVariantBuilder platform;
    g_variant_builder_init(&platform, G_VARIANT_TYPE_VARDICT);
    G_APPLICATION_GET_CLASS(application)->add_platform_data(application, &platform);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, id.c_str(), path.c_str(), "org.freedesktop.Application",
                                                  "Activate", g_variant_new("(a{sv})", &platform), nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, G_MAXINT, nullptr, &error);
    g_clear_error(&error);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

// Unregisters a start that did not become the primary instance from the
// bus, as only a run does, without the activation a run would send.
void leave_bus(GApplication* application, int argc, char** argv) {
    g_signal_connect(application, "handle-local-options",
                     G_CALLBACK(+[](GApplication*, GVariantDict*) -> gint { return 0; }), nullptr);
    g_application_run(application, argc, argv);
}

// How often a start tries again to reach a run that gives its name up as the
// start registers: each try follows the end of another run.
constexpr int REGISTER_TRIES = 10;

// The application registered on the session bus as the primary instance (or
// on none, without a bus); none when a running process has taken this
// start's activation, or registering failed (`failed`, and said on
// standard error). A
// start never hands its activation over without an answer: GApplication's
// own would be lost on a run that ends just then, and both processes would
// end without a window.
AdwApplication* primary_application(const std::string& id, App& app, int argc, char** argv, bool& failed) {
    for (int tries = 1;; ++tries) {
        AdwApplication* application = adw_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
        g_signal_connect(application, "startup",
                         G_CALLBACK(+[](GtkApplication* a, App* state) { start_up(a, state); }), &app);
        g_signal_connect(application, "activate", G_CALLBACK(+[](GtkApplication*, App* state) { activate(state); }),
                         &app);
        GError* error = nullptr;
        const bool registered = g_application_register(G_APPLICATION(application), nullptr, &error);
        if (registered && !g_application_get_is_remote(G_APPLICATION(application))) return application;
        const bool shown = registered && activated_there(G_APPLICATION(application), id);
        if (registered) leave_bus(G_APPLICATION(application), argc, argv);
        g_object_unref(application);
        if (shown) return nullptr;
        if (tries == REGISTER_TRIES) {
            std::fprintf(stderr, "Lumetra could not reach the process that runs with %s: %s\n", app.dir.c_str(),
                         error ? error->message : "it ended");
            g_clear_error(&error);
            failed = true;
            return nullptr;
        }
        g_clear_error(&error);
    }
}

// The application's whole run; the lock its start-up takes is the caller's.
// The app, its component and the model go when this returns.
int run_app(const std::filesystem::path& dir, int argc, char** argv, std::optional<config_dir::Lock>& lock) {
    gtk_init();
    adw_init();
    const std::string id = config_dir::application_id(dir, config_dir::environment());
    App app;
    app.dir = dir;
    app.id = id;
    app.lock = &lock;
    running_app = &app;
    watch_display(end_for_lost_display);
    if (before_register) before_register();
    bool failed = false;
    AdwApplication* application = primary_application(id, app, argc, argv, failed);
    if (!application) {
        running_app = nullptr;
        return failed ? 1 : 0;
    }
    g_application_run(G_APPLICATION(application), argc, argv);
    // From here on a signal ends the process at once, as it would anyway.
    for (const guint source : app.signal_sources) g_source_remove(source);
    drop_close_question(&app);
    app.display.closing = true;
    // The sender goes dead before the widgets go: a handler that fires while
    // the tree is torn down posts into nothing. Sends still running wait for
    // their results unless a hidden window has waited for them already.
    app.component.shutdown(app.waited_out ? std::optional(std::chrono::milliseconds(0)) : std::nullopt);
    app.display.widgets.reset();
    g_object_unref(application);
    running_app = nullptr;
    return app.refused ? 1 : 0;
}

}  // namespace

int run(const std::filesystem::path& dir, int argc, char** argv) {
    std::optional<config_dir::Lock> lock;
    const int status = run_app(dir, argc, argv, lock);
    // Only now, with the model gone and the store it held closed, may
    // another process open the directory. (A task the run no longer waits
    // for may keep the store open until the process ends, moments later;
    // the database's own locking covers that.)
    lock.reset();
    return status;
}

}  // namespace view
