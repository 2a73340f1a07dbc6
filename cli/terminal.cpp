/*
 * Tells whether a stream is a terminal and how wide it is, and carries Ctrl-C to the running
 * session. The signal handler and setInterruptibleSession() share the session pointer and a flag
 * that stays set once raised.
 */
#include "terminal.h"

#include "input.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#  include <io.h>
#  include <windows.h>
#else
#  include <sys/ioctl.h>
#  include <unistd.h>
#endif

namespace qm::cli {

namespace {

std::atomic<qm_session*> gSession{nullptr};
volatile std::sig_atomic_t gInterrupted = 0;

extern "C" void onInterrupt(int) {
    gInterrupted = 1;
    if (qm_session* s = gSession.load()) qm_cancel(s);
#ifdef _WIN32
    std::signal(SIGINT, onInterrupt);  // the Windows CRT resets the handler before calling it
#endif
}

}  // namespace

bool isTerminal(std::FILE* stream) {
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

int terminalWidth(std::FILE* stream) {
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info;
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    // Both window edges are inclusive: columns 0 to 79 make 80.
    if (GetConsoleScreenBufferInfo(h, &info)) return info.srWindow.Right - info.srWindow.Left + 1;
#else
    struct winsize size {};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
    if (const char* columns = std::getenv("COLUMNS")) {
        const int n = std::atoi(columns);
        if (n > 0) return n;
    }
    return 80;
}

void installInterruptHandler() {
    std::signal(SIGINT, onInterrupt);
    setInputInterruption(&interrupted);  // a pipe's silent writer holds no Ctrl-C
}
// Storing before testing the flag matters: a signal before the store is caught by the test, a
// later one finds the session in the handler. Passing null detaches the session, and Ctrl-C then
// only sets the flag.
void setInterruptibleSession(qm_session* session) {
    gSession.store(session);
    if (session && gInterrupted) qm_cancel(session);  // Ctrl-C came before the session existed
}
bool interrupted() { return gInterrupted != 0; }

}  // namespace qm::cli
