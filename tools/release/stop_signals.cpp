/*
 * Passes a signal from the handler to the publish through one flag, which the publish polls and
 * turns into an exception outside the handler.
 */
#include "release/stop_signals.h"

#include <signal.h>

#include "release/release_error.h"

namespace velmora::release {

namespace {

volatile sig_atomic_t received = 0;

void note(int signal) {
    // The first signal is kept, so the message names what began the stop.
    if (received == 0) received = signal;
}

}  // namespace

void watch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = note;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

void stop_if_asked() {
    switch (received) {
        case 0:
            return;
        case SIGINT:
            fail("abgebrochen (SIGINT); nichts veröffentlicht");
        case SIGTERM:
            fail("abgebrochen (SIGTERM); nichts veröffentlicht");
        // Only SIGHUP is left here.
        default:
            fail("abgebrochen (SIGHUP); nichts veröffentlicht");
    }
}

}  // namespace velmora::release
