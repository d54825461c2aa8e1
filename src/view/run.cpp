// The toolkit application around the root component: start-up, the window,
// rendering through the component's Display, and shutdown.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>

#include "helpers.h"
#include "widgets.h"

namespace view {

namespace {

constexpr const char* APPLICATION_ID = "org.lumetra.Lumetra";

// The window as the component's display. Once the window is closing nothing
// is rendered any more: its widgets are being torn down. While it is hidden
// until its sends end, nothing is rendered either; each update tells
// whether they have.
class WindowDisplay final : public runtime::Display {
  public:
    void render(Lumetra& model, const runtime::Sender& sender) override {
        if (hidden) {
            if (!model.sends_running() && sends_settled) sends_settled();
            return;
        }
        if (closing || !widgets) return;
        view::render(model, *widgets, sender);
    }

    void copy_to_clipboard(const std::string& text) override {
        copy_text(text.c_str());
    }

    std::optional<LumetraWidgets> widgets;
    bool closing = false;
    bool hidden = false;
    std::function<void()> sends_settled;
};

struct App {
    std::filesystem::path dir;
    runtime::Component component;
    WindowDisplay display;
    GtkWindow* window = nullptr;  // null once destroyed
    guint close_wait = 0;         // the timer of a hidden window's wait for its sends
    bool waited_out = false;      // that wait ran out: the end of the run waits no longer
};

// Ends the run of a window hidden while its sends ran: they have all
// ended, or the wait for them ran out.
void close_hidden(App* app) {
    if (app->close_wait) g_source_remove(app->close_wait);
    app->close_wait = 0;
    app->display.hidden = false;
    app->display.closing = true;
    // Not from inside the update that noticed it.
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* a = static_cast<App*>(data);
            if (a->window) gtk_window_destroy(a->window);
            return G_SOURCE_REMOVE;
        },
        app);
}

// Closing the window while messages are being sent only hides it: the
// process goes on (the application keeps its window) until the sends'
// results are in, so that drafts.txt learns how each ended and a relaunch,
// which reaches this process, shows the window again as it stands.
gboolean close_request(App* app) {
    Lumetra* model = app->component.model();
    if (!model || !model->sends_running() || app->display.hidden) {
        app->display.closing = true;
        return FALSE;
    }
    model->stop->store(true);  // a running fetch ends, as when the window goes
    app->display.hidden = true;
    gtk_widget_set_visible(GTK_WIDGET(app->window), FALSE);
    app->close_wait = g_timeout_add(
        guint(model->close_wait().count()),
        [](gpointer data) -> gboolean {
            auto* a = static_cast<App*>(data);
            a->close_wait = 0;
            a->waited_out = true;
            close_hidden(a);
            return G_SOURCE_REMOVE;
        },
        app);
    return TRUE;
}

void activate(App* app) {
    if (!app->window || app->display.closing) return;
    if (app->display.hidden) {
        if (app->close_wait) g_source_remove(app->close_wait);
        app->close_wait = 0;
        app->display.hidden = false;
        if (Lumetra* model = app->component.model()) app->display.render(*model, app->component.sender());
    }
    gtk_window_present(app->window);
}

void start_up(GtkApplication* application, App* app) {
    app->window = new_window();
    gtk_window_set_application(app->window, application);
    g_signal_connect_swapped(app->window, "close-request", G_CALLBACK(close_request), app);
    g_signal_connect_swapped(app->window, "destroy", G_CALLBACK(+[](App* a) { a->window = nullptr; }), app);
    app->display.sends_settled = [app] { close_hidden(app); };
    auto started = Lumetra::init(app->dir);
    if (!started) {
        std::fprintf(stderr, "%s\n", started.error().c_str());
        std::exit(1);
    }
    app->display.widgets.emplace(LumetraWidgets::new_(app->window, app->component.sender()));
    // Starts the first operations and renders once, so the first page shows
    // before any input.
    app->component.start(std::move(started->model), app->display, std::move(started->ops));
}

}  // namespace

void run(const std::filesystem::path& dir, int argc, char** argv) {
    gtk_init();
    adw_init();
    AdwApplication* application = adw_application_new(APPLICATION_ID, G_APPLICATION_DEFAULT_FLAGS);
    App app;
    app.dir = dir;
    g_signal_connect(application, "startup", G_CALLBACK(+[](GtkApplication* a, App* state) { start_up(a, state); }),
                     &app);
    g_signal_connect(application, "activate", G_CALLBACK(+[](GtkApplication*, App* state) { activate(state); }),
                     &app);
    g_application_run(G_APPLICATION(application), argc, argv);
    app.display.closing = true;
    // The sender goes dead before the widgets go: a handler that fires while
    // the tree is torn down posts into nothing. Sends still running wait for
    // their results unless a hidden window has waited for them already.
    app.component.shutdown(app.waited_out ? std::optional(std::chrono::milliseconds(0)) : std::nullopt);
    app.display.widgets.reset();
    g_object_unref(application);
}

}  // namespace view
