// host_console.cpp -- buffered standard output, the error stream and single keystrokes.
#include <poll.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <utility>

#include "platform/host_state.h"
#include "platform/platform.h"

namespace hako::platform {

namespace host {

// Output is gathered up to this size before it is written.
constexpr std::size_t OUT_BUFFER_SIZE = 8192;

bool write_all(int fd, std::string_view first, std::string_view second) {
    // Pipes and terminals may take fewer bytes than offered; go on until all are out.
    while (!first.empty() || !second.empty()) {
        if (first.empty()) std::swap(first, second);
        iovec pieces[2] = {{const_cast<char*>(first.data()), first.size()},
                           {const_cast<char*>(second.data()), second.size()}};
        const ssize_t n = ::writev(fd, pieces, second.empty() ? 1 : 2);
        if (n < 0) {
            if (errno == EINTR) {
                poll_break();
                continue;
            }
            // A descriptor shared with a parent may have been made non-blocking: wait for room.
            if (errno == EAGAIN) {
                pollfd room{fd, POLLOUT, 0};
                if (poll(&room, 1, -1) >= 0) continue;
                if (errno == EINTR) {
                    poll_break();
                    continue;
                }
            }
            if (errno == EPIPE && fd == STDOUT_FILENO) state.out_pipe_closed = true;
            return false;
        }
        const std::size_t done = static_cast<std::size_t>(n);
        const std::size_t from_first = std::min(done, first.size());
        first.remove_prefix(from_first);
        second.remove_prefix(done - from_first);
    }
    return true;
}

bool flush_out_buffer() {
    if (state.out_buffer.empty()) return true;
    const bool ok = write_all(STDOUT_FILENO, state.out_buffer);
    // What could not be written is dropped: the caller reports the failure.
    state.out_buffer.clear();
    return ok;
}

void restore_terminal() {
    if (!state.terminal_changed) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &state.saved_terminal);
    state.terminal_changed = false;
}

}  // namespace host

using host::state;

bool out_write(std::string_view text) {
    host::enter_call();
    if (state.out_buffer.size() + text.size() <= host::OUT_BUFFER_SIZE) {
        state.out_buffer.append(text);
        return true;
    }
    if (!host::flush_out_buffer()) return false;
    if (text.size() >= host::OUT_BUFFER_SIZE) return host::write_all(STDOUT_FILENO, text);
    state.out_buffer.append(text);
    return true;
}

bool out_flush() {
    host::enter_call();
    return host::flush_out_buffer();
}

bool out_pipe_closed() {
    return state.out_pipe_closed;
}

void err_write(std::string_view text) {
    host::enter_call();
    // Standard output first, so that the two streams show in the order they were written.
    host::flush_out_buffer();
    // Nothing can be said about an error stream that fails.
    host::write_all(STDERR_FILENO, text);
}

std::string visible(std::string_view name) {
    std::string shown;
    shown.reserve(name.size());
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            shown += '^';
            shown += static_cast<char>(byte ^ 0x40);
        } else {
            shown += c;
        }
    }
    return shown;
}

bool stdout_is_console() {
    host::enter_call();
    return isatty(STDOUT_FILENO) == 1;
}

bool stderr_is_console() {
    host::enter_call();
    return isatty(STDERR_FILENO) == 1;
}

namespace {

// Waits until standard input has something to read; false when a break came first. The break
// signals are let in only while waiting, so that one that came since the last look (the
// question may have been on the screen for a moment) ends the wait at once.
bool wait_for_key() {
    sigset_t breaks;
    sigemptyset(&breaks);
    for (int signal_number : host::BREAK_SIGNALS) sigaddset(&breaks, signal_number);
    sigset_t outer;
    pthread_sigmask(SIG_BLOCK, &breaks, &outer);
    const bool pending = state.break_flag != 0 && state.armed;
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const bool ready = !pending && ppoll(&input, 1, nullptr, &outer) >= 0;
    pthread_sigmask(SIG_SETMASK, &outer, nullptr);
    return ready;
}

}  // namespace

int read_key() {
    host::enter_call();
    host::flush_out_buffer();
    for (;;) {
        termios mode{};
        if (tcgetattr(STDIN_FILENO, &mode) == 0) {
            state.saved_terminal = mode;
            // ISIG stays on: Ctrl-C during a question is a break, not a key.
            mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
            mode.c_cc[VMIN] = 1;
            mode.c_cc[VTIME] = 0;
            state.terminal_changed = tcsetattr(STDIN_FILENO, TCSANOW, &mode) == 0;
        }
        unsigned char key = 0;
        ssize_t n = -1;
        int read_error = EINTR;
        if (wait_for_key()) {
            n = ::read(STDIN_FILENO, &key, 1);
            read_error = errno;
        }
        host::restore_terminal();
        if (n == 1) return key;
        if (n < 0 && read_error == EINTR) {
            host::poll_break();
            continue;
        }
        return -1;
    }
}

}  // namespace hako::platform
