// The terminal of `canhub top` natively (tools/view/terminal.h): termios for key input, poll() on
// standard input and the stop signal's wake pipe for a wait that Ctrl-C ends at once.
#include "tools/view/terminal.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "tools/view/screen.h"
#include "tools/system/stop_signal.h"

namespace {

// Set by terminal_open, read by terminal_close; one view per process, on the main thread.
bool active = false;
termios saved{};

// Also on exit() from anywhere, so no path out of the tool leaves the terminal without echo.
void restore_at_exit() {
    terminal_close();
}

}  // namespace

bool terminal_open() {
    if (active) return true;
    if (isatty(STDIN_FILENO) == 0 || isatty(STDOUT_FILENO) == 0) return false;
    const char* term = std::getenv("TERM");
    if (term == nullptr || term[0] == '\0' || std::string_view(term) == "dumb") return false;
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return false;
    termios raw = saved;
    // Keys one at a time without echo. ISIG stays: Ctrl-C remains SIGINT, which clears the
    // running flag, and the view restores the terminal on its way out.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return false;
    active = true;
    static bool registered = false;
    if (!registered) registered = std::atexit(restore_at_exit) == 0;
    terminal_write(screen_enter_sequence, sizeof screen_enter_sequence - 1);
    return true;
}

bool terminal_size(int* rows, int* columns) {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) return false;
    *rows = size.ws_row;
    *columns = size.ws_col;
    return true;
}

int terminal_read_key(int timeout_ms) {
    if (!g_running) return -1;
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_signal_descriptor(), POLLIN, 0}};
    const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
    const int ready = poll(fds, count, timeout_ms);
    if (ready <= 0 || (fds[0].revents & POLLIN) == 0 || !g_running) return -1;
    unsigned char key = 0;
    if (read(STDIN_FILENO, &key, 1) != 1) return -1;
    return key;
}

bool terminal_write(const char* text, size_t length) {
    while (length > 0) {
        const ssize_t n = write(STDOUT_FILENO, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

void terminal_close() {
    if (!active) return;
    active = false;
    terminal_write(screen_leave_sequence, sizeof screen_leave_sequence - 1);
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

bool terminal_draw(Screen& screen) {
    screen_render(screen);
    return screen.output_used == 0 || terminal_write(screen.output, screen.output_used);
}
