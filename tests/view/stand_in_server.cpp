// The stand-in mail server as a process, for the journey test that drives
// the real program: it listens on 127.0.0.1 at an ephemeral port, prints
//
//   port <decimal port>
//   key <base32 static key>
//
// on standard output (one flush, so the reader can pin the key as an
// operator-published one), then serves until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>

#include "crypto.h"
#include "mail_server.h"

int main() {
    // Block the stop signals before any thread starts, so that every server
    // thread inherits the mask and only sigwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    MailServer server;
    if (!server.start()) {
        std::fputs("stand_in_server: cannot listen on 127.0.0.1\n", stderr);
        return 1;
    }
    std::printf("port %u\nkey %s\n", unsigned(server.port()), crypto::b32(server.static_key()).c_str());
    std::fflush(stdout);

    int received = 0;
    sigwait(&stop_signals, &received);
    server.stop();
    return 0;
}
