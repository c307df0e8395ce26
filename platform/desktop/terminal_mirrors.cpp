// The tmux and OSC 52 mirrors of new texts.
#include "terminal_mirrors.hpp"

#include "deadline.hpp"
#include "platform_internal.hpp"
#include "sessions_internal.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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

bool tmux_server_answers()
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (!tmux_socket(address.sun_path, sizeof address.sun_path)) return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    close(fd);
    return rc == 0;
}

int open_terminal() { return plat_move_above_stderr(open("/dev/tty", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC), true); }

// Writes all of data to a non-blocking fd, failing when it takes no byte for the stall time.
bool write_all(int fd, const char* data, std::size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n > 0) {
            data += n;
            length -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        pollfd pfd = {fd, POLLOUT, 0};
        int ready;
        do {
            ready = poll(&pfd, 1, plat_desktop_stall_ms);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0 || (pfd.revents & (POLLERR | POLLHUP))) return false;
    }
    return true;
}

// Waits for pid until the deadline, then kills it. Its result code (exit status, or 128 + the
// signal that ended it), or -1.
int wait_for(pid_t pid, long long deadline)
{
    for (;;) {
        int status = 0;
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) return plat_result_code(status);
        if (got < 0 && errno != EINTR) return -1;
        if (plat_now_ms() >= deadline) {
            kill(pid, SIGKILL);
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
            return -1;
        }
        timespec pause = {0, 500000};
        nanosleep(&pause, nullptr);
    }
}

// Runs tmux with args, its standard input the bytes given (or /dev/null), its output dropped.
int run_tmux(const char* const* args, const char* input, std::size_t length)
{
    int in[2] = {-1, -1};
    if (input != nullptr && pipe2(in, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input != nullptr)
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The program starts as a program expects to: default dispositions, nothing blocked.
    sigset_t defaults, none;
    plat_terminating_signals(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid;
    int rc = posix_spawnp(&pid, "tmux", &actions, &attributes, const_cast<char* const*>(args), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (input != nullptr) close(in[0]);
    if (rc != 0) {
        if (input != nullptr) close(in[1]);
        return -1;
    }
    bool sent = true;
    if (input != nullptr) {
        int flags = fcntl(in[1], F_GETFL);
        fcntl(in[1], F_SETFL, flags | O_NONBLOCK);
        sent = write_all(in[1], input, length);
        close(in[1]);
    }
    int status = wait_for(pid, plat_now_ms() + plat_desktop_stall_ms);
    return sent && status == 0 ? 0 : -1;
}

int osc52(const char* text, std::size_t length, bool clear)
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
    bool ok = fd >= 0 && write_all(fd, sequence, n);
    if (fd >= 0) close(fd);
    std::free(sequence);
    return ok ? 0 : -1;
}
} // namespace

bool plat_mirror_ready(plat_mirror_kind mirror, [[maybe_unused]] const plat_budget& budget)
{
    if (mirror == plat_mirror_kind::tmux) return tmux_server_answers();
    if (mirror == plat_mirror_kind::osc52) {
        int fd = open_terminal();
        if (fd < 0) return false;
        close(fd);
        return true;
    }
    return true;
}

int plat_mirror_text(plat_mirror_kind mirror, const char* text, std::size_t length, [[maybe_unused]] const plat_budget& budget)
{
    const void* nul = std::memchr(text, '\0', length);
    if (nul != nullptr) length = static_cast<std::size_t>(static_cast<const char*>(nul) - text);
    if (mirror == plat_mirror_kind::tmux) {
        // tmux keeps no empty buffer: an empty text takes ours away.
        if (length == 0) return plat_mirror_clear(mirror, budget);
        const char* args[] = {"tmux", "load-buffer", "-b", tmux_buffer, "-w", "-", nullptr};
        return run_tmux(args, text, length);
    }
    if (mirror == plat_mirror_kind::osc52) return length > plat_osc52_max_text ? 0 : osc52(text, length, false);
    return 0;
}

int plat_mirror_clear(plat_mirror_kind mirror, [[maybe_unused]] const plat_budget& budget)
{
    if (mirror == plat_mirror_kind::tmux) {
        // A buffer of ours that is not there (never made, or deleted by the user) is as clear
        // as it gets, and tmux reports that as a failure too; only an unreachable server fails.
        const char* args[] = {"tmux", "delete-buffer", "-b", tmux_buffer, nullptr};
        run_tmux(args, nullptr, 0);
        return tmux_server_answers() ? 0 : -1;
    }
    if (mirror == plat_mirror_kind::osc52) return osc52(nullptr, 0, true);
    return 0;
}
