// host_process.cpp -- start and exit, the break flag, the environment and the command interpreter.
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include "platform/host_state.h"
#include "platform/platform.h"

namespace hako::platform {

namespace host {

HostState state;

namespace {

extern "C" void note_break(int signal_number) {
    state.break_flag = signal_number;
    // A helper thread may be the one the signal came to; the main thread must see it too, for
    // it may be waiting for a key.
    if (!pthread_equal(pthread_self(), state.main_thread))
        pthread_kill(state.main_thread, signal_number);
}

void set_break_disposition(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a read blocked on the keyboard returns so that the break is seen at once.
    action.sa_flags = 0;
    for (int signal_number : BREAK_SIGNALS) sigaction(signal_number, &action, nullptr);
}

void run_exit_hooks() {
    restore_terminal();
    // Taken out first, so that a hook which ends the program cannot run the others twice.
    std::vector<void (*)()> hooks;
    hooks.swap(state.exit_hooks);
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
}

// For a run that leaves by returning from main instead of through exit_program.
extern "C" void exit_handler() {
    run_exit_hooks();
    flush_out_buffer();
}

// A closed standard descriptor would be handed out by the next open: the archive would take
// standard output's place and receive the console text.
void open_closed_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is the one just found closed.
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened != fd && opened >= 0) ::close(opened);
    }
}

long parse_break_at(const char* text) {
    if (text == nullptr) return 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && value > 0 ? value : 0;
}

}  // namespace

void poll_break() {
    if (state.break_flag == 0 || !state.armed || state.on_break == nullptr) return;
    // Disarmed before the handler runs, so that its clean-up can never re-enter it.
    state.break_signal = state.break_flag;
    state.break_flag = 0;
    state.armed = false;
    state.on_break();
    std::abort();  // the handler must not return
}

void enter_call() {
    if (state.break_at > 0 && ++state.calls == state.break_at) state.break_flag = SIGINT;
    poll_break();
}

}  // namespace host

using host::state;

void start(void (*on_break)()) {
    host::open_closed_descriptors();
    state.on_break = on_break;
    state.break_flag = 0;
    state.armed = true;
    state.calls = 0;
    state.break_at = host::parse_break_at(std::getenv("HAKO_TEST_BREAK_AT"));
    state.main_thread = pthread_self();
    host::set_break_disposition(host::note_break);
    // A closed pipe or a file-size limit then shows as a failed write.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // Each member takes and gives back the same buffers: freed memory at the top of the heap
    // stays for the next one instead of going back to the system and faulting in again.
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
    if (!state.exit_handler_registered) {
        std::atexit(host::exit_handler);
        state.exit_handler_registered = true;
    }
}

void check_break() {
    host::poll_break();
}

void disarm_break() {
    state.armed = false;
    state.break_flag = 0;
}

void exit_program(int status) {
    host::run_exit_hooks();
    host::flush_out_buffer();
    std::exit(status);
}

void exit_by_signal(int signal_number) {
    host::run_exit_hooks();
    host::flush_out_buffer();
    std::signal(signal_number, SIG_DFL);
    sigset_t only{};
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(signal_number);
    // A signal whose default action does not end the program: the status a shell would show.
    _exit(128 + signal_number);
}

int break_signal() {
    return state.break_signal;
}

void add_exit_hook(void (*hook)()) {
    state.exit_hooks.push_back(hook);
}

char get_switch_char() {
    return '-';
}

std::optional<std::string> get_env(std::string_view name) {
    host::enter_call();
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void run_shell(std::string_view command_line) {
    host::enter_call();
    host::flush_out_buffer();
    const std::string command(command_line);

    // As system() does: the child owns the keyboard's breaks until it returns.
    constexpr std::array HELD_SIGNALS = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    std::array<struct sigaction, HELD_SIGNALS.size()> saved{};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (std::size_t i = 0; i < HELD_SIGNALS.size(); ++i)
        sigaction(HELD_SIGNALS[i], &ignore, &saved[i]);

    const pid_t child = fork();
    if (child == 0) {
        for (int signal_number : HELD_SIGNALS) std::signal(signal_number, SIG_DFL);
        for (int signal_number : {SIGPIPE, SIGXFSZ}) std::signal(signal_number, SIG_DFL);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (child > 0) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }

    for (std::size_t i = 0; i < HELD_SIGNALS.size(); ++i)
        sigaction(HELD_SIGNALS[i], &saved[i], nullptr);
    // The command may have changed any directory.
    host::forget_listings();
}

std::string shell_quote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace hako::platform
