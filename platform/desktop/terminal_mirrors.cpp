// The tmux and OSC 52 mirrors of new texts.
#include "terminal_mirrors.hpp"

#include "platform_internal.hpp"
#include "sessions_internal.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {
// The paste buffer of ours in tmux: one name, so that every new text replaces the last one
// rather than piling up, and a clear removes exactly ours.
constexpr char tmux_buffer[] = "vorlix";


// The socket of the tmux server a tmux command would reach: the first field of TMUX inside
// tmux, else the default socket of this user.
bool tmux_socket(char* path, std::size_t capacity)
{
    const char* inside = std::getenv("TMUX");
    if (inside != nullptr && *inside != '\0') {
        std::size_t n = std::strcspn(inside, ",");
        if (n == 0 || n >= capacity) return false;
        std::memcpy(path, inside, n);
        path[n] = '\0';
        return true;
    }
    const char* dir = std::getenv("TMUX_TMPDIR");
    if (dir == nullptr || *dir == '\0') dir = "/tmp";
    int n = snprintf(path, capacity, "%s/tmux-%u/default", dir, static_cast<unsigned>(geteuid()));
    return n > 0 && static_cast<std::size_t>(n) < capacity;
}

bool tmux_server_answers(const plat_budget& budget)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (!tmux_socket(address.sun_path, sizeof address.sun_path)) return false;
    // Non-blocking: a server that is stopped with its backlog full, or a socket that listens
    // and never accepts, would hold a blocking connect for good.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    int rc = plat_connect_until(fd, reinterpret_cast<sockaddr*>(&address), sizeof address, budget.answer);
    close(fd);
    return rc == 0;
}

int open_terminal() { return plat_move_above_stderr(open("/dev/tty", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC), true); }

// Writes all of data to a non-blocking fd by *deadline. A peer that takes a piece after we had
// to wait for it earns the next piece its time (plat_next_piece), so a long text that keeps
// moving is not cut at the first deadline; one that takes nothing fails at it.
bool write_all(int fd, const char* data, std::size_t length, plat_deadline* deadline, const plat_budget& budget)
{
    bool waited = false;
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n > 0) {
            data += n;
            length -= static_cast<std::size_t>(n);
            if (waited) *deadline = std::max(*deadline, plat_next_piece(budget));
            waited = false;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        pollfd pfd = {fd, POLLOUT, 0};
        if (plat_poll_until(&pfd, 1, *deadline) <= 0 || (pfd.revents & (POLLERR | POLLHUP))) return false;
        waited = true;
    }
    return true;
}

// Waits for pid until the deadline, then kills it. Its result code (exit status, or 128 + the
// signal that ended it), or -1.
int wait_for(pid_t pid, plat_deadline deadline)
{
    for (;;) {
        int status = 0;
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) return plat_result_code(status);
        if (got < 0 && errno != EINTR) return -1;
        if (plat_ms_left(deadline) == 0) {
            kill(pid, SIGKILL);
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
            return -1;
        }
        timespec pause = {0, 500000};
        nanosleep(&pause, nullptr);
    }
}

// Runs tmux with args, its standard input the bytes given (or /dev/null), its output dropped,
// and nothing else of ours open in it. It must end by the answer deadline, later only as far
// as it keeps taking its input.
int run_tmux(const char* const* args, const char* input, std::size_t length, const plat_budget& budget)
{
    int in[2] = {-1, -1};
    if (input != nullptr && pipe2(in, O_CLOEXEC) != 0) return -1;
    const int fds[] = {in[0], -1, -1};
    char program[] = "tmux";
    plat_program_start start = {program, const_cast<char* const*>(args), environ, fds, 3, false, false, nullptr};
    pid_t pid;
    APIRET rc = plat_start_program(start, &pid);
    if (input != nullptr) close(in[0]);
    if (rc != NO_ERROR) {
        if (input != nullptr) close(in[1]);
        return -1;
    }
    plat_deadline deadline = budget.answer;
    bool sent = true;
    if (input != nullptr) {
        int flags = fcntl(in[1], F_GETFL);
        fcntl(in[1], F_SETFL, flags | O_NONBLOCK);
        sent = write_all(in[1], input, length, &deadline, budget);
        close(in[1]);
    }
    int status = wait_for(pid, deadline);
    return sent && status == 0 ? 0 : -1;
}

int osc52(const char* text, std::size_t length, bool clear, const plat_budget& budget)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t encoded = clear ? 1 : (length + 2) / 3 * 4;
    char* sequence = static_cast<char*>(std::malloc(encoded + 16));
    if (sequence == nullptr) return -1;
    std::size_t n = 0;
    std::memcpy(sequence, "\033]52;c;", 7);
    n = 7;
    if (clear) {
        // Not base64: xterm and its followers clear the selection.
        sequence[n++] = '!';
    } else {
        const auto* in = reinterpret_cast<const unsigned char*>(text);
        std::size_t i = 0;
        for (; i + 2 < length; i += 3) {
            unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
            sequence[n++] = alphabet[v >> 18];
            sequence[n++] = alphabet[(v >> 12) & 63];
            sequence[n++] = alphabet[(v >> 6) & 63];
            sequence[n++] = alphabet[v & 63];
        }
        if (i < length) {
            unsigned v = in[i] << 16;
            if (i + 1 < length) v |= in[i + 1] << 8;
            sequence[n++] = alphabet[v >> 18];
            sequence[n++] = alphabet[(v >> 12) & 63];
            sequence[n++] = i + 1 < length ? alphabet[(v >> 6) & 63] : '=';
            sequence[n++] = '=';
        }
    }
    sequence[n++] = '\a';
    int fd = open_terminal();
    plat_deadline deadline = budget.answer;
    bool ok = fd >= 0 && write_all(fd, sequence, n, &deadline, budget);
    if (fd >= 0) close(fd);
    std::free(sequence);
    return ok ? 0 : -1;
}
} // namespace

bool plat_tmux_ready(const plat_budget& budget) { return tmux_server_answers(budget); }

int plat_tmux_load(const char* text, std::size_t length, const plat_budget& budget)
{
    // tmux keeps no empty buffer: an empty text takes ours away.
    if (length == 0) return plat_tmux_clear(budget);
    const char* args[] = {"tmux", "load-buffer", "-b", tmux_buffer, "-w", "-", nullptr};
    return run_tmux(args, text, length, budget);
}

int plat_tmux_clear(const plat_budget& budget)
{
    // A buffer of ours that is not there (never made, or deleted by the user) is as clear as it
    // gets, and tmux reports that as a failure too; only an unreachable server fails.
    const char* args[] = {"tmux", "delete-buffer", "-b", tmux_buffer, nullptr};
    run_tmux(args, nullptr, 0, budget);
    return tmux_server_answers(budget) ? 0 : -1;
}

bool plat_terminal_ready(const plat_budget&)
{
    // The open is non-blocking, so it takes no time of the budget.
    int fd = open_terminal();
    if (fd < 0) return false;
    close(fd);
    return true;
}

int plat_osc52_send(const char* text, std::size_t length, const plat_budget& budget)
{
    return length > plat_osc52_max_text ? 0 : osc52(text, length, false, budget);
}

int plat_osc52_clear(const plat_budget& budget) { return osc52(nullptr, 0, true, budget); }
