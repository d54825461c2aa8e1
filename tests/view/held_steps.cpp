// Linked only into lumetra_held, the program as the window tests build it to
// hold it at a step of their choice until they let it go, so that the test,
// not the clock, decides when that step goes on:
//
//   LUMETRA_TEST_START_HOLD   a start waits before it registers on the
//                             session bus
//   LUMETRA_TEST_EXPORT_HOLD  each export waits before the backup is made
//
// each naming a named pipe. The program opens the pipe for reading, which
// blocks until the test opens it for writing (so the test learns that the
// step is reached), and goes on once the test has written a byte.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "background.h"
#include "widgets.h"

namespace {

void hold(const char* variable) {
    const char* pipe = std::getenv(variable);
    if (!pipe) return;
    int fd;
    while ((fd = ::open(pipe, O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (fd < 0) return;
    char byte = 0;
    while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(fd);
}

const bool installed = [] {
    view::before_register = [] { hold("LUMETRA_TEST_START_HOLD"); };
    background::before_export = [] { hold("LUMETRA_TEST_EXPORT_HOLD"); };
    return true;
}();

}  // namespace
