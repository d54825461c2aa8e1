// The end of the program while background work runs, without a window: it
// starts the model on a configuration directory as the window does, lets the
// work begin, shuts the component down and returns from main, as closing the
// window does. Under the sanitizers an object destroyed under a running task
// is reported on standard error and the exit status is no longer 0.
//
//   close_while_busy snapshot DIR   while the first snapshot of the Mail page runs
//   close_while_busy fetch DIR      while a fetch runs, once it has stored mail
//
// Exit status 0 after a normal end; 2 for a wrong call or when the work never
// got under way.
#include <glib.h>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "open_cache.h"
#include "runtime.h"
#include "turn.h"

namespace {

struct NoWindow final : runtime::Display {
    void render(Lumetra&, const runtime::Sender&) override {}
    void copy_to_clipboard(const std::string&) override {}
};

// Turns the main context until `begun` holds or the limit passed; false then.
template <class F>
bool turn_until(F begun, std::chrono::seconds limit) {
    return test_wait::turn_until(begun, limit);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: close_while_busy snapshot|fetch DIR\n", stderr);
        return 2;
    }
    const std::string_view mode = argv[1];
    auto started = Lumetra::init(argv[2]);
    if (!started || started->model.page != Page::Mail) {
        std::fputs("close_while_busy: the directory does not start on the Mail page\n", stderr);
        return 2;
    }
    const Store store = started->model.store;
    NoWindow window;
    runtime::Component component;
    component.start(std::move(started->model), window, std::move(started->ops));
    constexpr std::chrono::seconds LIMIT{120};
    if (mode == "fetch") {
        component.sender().post(Message::FetchPressed{});
        const auto before = store.generations().inbox;
        if (!turn_until([&] { return store.generations().inbox != before; }, LIMIT)) {
            std::fputs("close_while_busy: the fetch stored nothing\n", stderr);
            return 2;
        }
    } else if (mode == "snapshot") {
        // The first snapshot was queued by start: wait until it opens mail.
        if (!turn_until([] { return OpenCache::process().size() > 0; }, LIMIT)) {
            std::fputs("close_while_busy: the snapshot opened nothing\n", stderr);
            return 2;
        }
    } else {
        return 2;
    }
    component.shutdown();
    return 0;
}
