// The process entry: choose and create the configuration directory, then
// run the window on it.
#include <cstdio>

#include "config_dir.h"
#include "widgets.h"

int main(int argc, char** argv) {
    const auto dir = config_dir::choose(config_dir::environment());
    if (auto created = config_dir::create(dir); !created) {
        std::fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), created.error().c_str());
        return 1;
    }
    return view::run(dir, argc, argv);
}
