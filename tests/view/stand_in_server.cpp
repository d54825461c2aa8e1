// The stand-in mail server as a process, for the window tests that drive
// the real program: it listens on 127.0.0.1 at an ephemeral port, prints
//
//   port <decimal port>
//   key <base32 static key>
//
// on standard output (one flush, so the reader can pin the key as an
// operator-published one), then serves until SIGTERM or SIGINT.
//
//   lumetra_stand_in_server [--withhold-send | --withhold-rotation]
//
// With --withhold-send the first SEND is taken (the message is delivered)
// but never answered, so that the test decides when that send ends: the
// server prints "send" when it arrives, and SIGUSR1 drops every connection,
// so that the sender learns no outcome. With --withhold-rotation the first
// REGISTER (the sign-up) is answered and the second (a rotation) is taken
// but never answered; the server prints "register" as each arrives.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "crypto.h"
#include "mail_server.h"

int main(int argc, char** argv) {
    const bool withhold_send = argc == 2 && std::strcmp(argv[1], "--withhold-send") == 0;
    const bool withhold_rotation = argc == 2 && std::strcmp(argv[1], "--withhold-rotation") == 0;
    if (argc > 2 || (argc == 2 && !withhold_send && !withhold_rotation)) {
        std::fputs("usage: lumetra_stand_in_server [--withhold-send | --withhold-rotation]\n", stderr);
        return 2;
    }

    // Block the signals before any thread starts, so that every server
    // thread inherits the mask and only sigwait below receives them.
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGHUP);
    sigaddset(&handled, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);

    MailServer server;
    if (withhold_send) {
        server.script(MailServer::Reply::withhold(), MailServer::SEND);
        server.on_request([](const MailServer::Request& request) {
            if (request.opcode != MailServer::SEND) return;
            std::puts("send");
            std::fflush(stdout);
        });
    }
    if (withhold_rotation) {
        // Runs before the request is answered: the first REGISTER queues the
        // withholding of the next one.
        server.on_request([&server, registers = 0](const MailServer::Request& request) mutable {
            if (request.opcode != MailServer::REGISTER) return;
            if (++registers == 1) server.script(MailServer::Reply::withhold(), MailServer::REGISTER);
            std::puts("register");
            std::fflush(stdout);
        });
    }
    if (!server.start()) {
        std::fputs("stand_in_server: cannot listen on 127.0.0.1\n", stderr);
        return 1;
    }
    std::printf("port %u\nkey %s\n", unsigned(server.port()), crypto::b32(server.static_key()).c_str());
    std::fflush(stdout);

    int received = 0;
    do {
        sigwait(&handled, &received);
        // Dropping the connections leaves nothing to serve: the server stops
        // at once, and the process waits for its end as before.
        if (received == SIGUSR1) server.stop();
    } while (received == SIGUSR1);
    server.stop();
    return 0;
}
