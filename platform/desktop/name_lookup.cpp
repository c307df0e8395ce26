#include "name_lookup.hpp"

#include "platform_internal.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// Stores the addresses of the answer, as many as fit: how many.
int store_addresses(const addrinfo* found, plat_address* out, int count)
{
    int stored = 0;
    for (const addrinfo* a = found; a && stored < count; a = a->ai_next) {
        if (a->ai_addrlen > sizeof out->address) continue;
        std::memset(&out[stored], 0, sizeof out[stored]);
        std::memcpy(&out[stored].address, a->ai_addr, a->ai_addrlen);
        out[stored].length = a->ai_addrlen;
        ++stored;
    }
    return stored;
}

int lookup(const char* host, const char* port, int flags, plat_address* out, int count)
{
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | flags;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host, port, &hints, &found);
    if (rc == EAI_NONAME) return 0;
    if (rc != 0) return -1;
    int stored = store_addresses(found, out, count);
    freeaddrinfo(found);
    return stored;
}

// Each address is one write of one record, well under PIPE_BUF and the pipe's room, so the
// child never blocks and the parent never sees half a record from a child that ended whole.
constexpr int most_addresses = 16;
} // namespace

int plat_lookup_host(const char* host, int port, plat_address* out, int count, plat_deadline deadline)
{
    char service[16];
    std::snprintf(service, sizeof service, "%d", port);
    int numeric = lookup(host, service, AI_NUMERICHOST, out, count);
    if (numeric > 0) return numeric;

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    // The child must never run our signal handlers, which would release what the caller holds:
    // signals stay blocked until it has put the default ones back. It dies with the caller, so
    // a killed caller leaves no lookup behind.
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0) {
        plat_reset_child_signals();
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        close(fds[0]);
        plat_address found[most_addresses];
        int n = lookup(host, service, 0, found, most_addresses);
        for (int i = 0; i < n; ++i)
            if (write(fds[1], &found[i], sizeof found[i]) != static_cast<ssize_t>(sizeof found[i])) _exit(1);
        _exit(n < 0 ? 1 : 0);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    close(fds[1]);
    if (child < 0) {
        close(fds[0]);
        return -1;
    }
    // The records as they come, until the child closes the pipe by ending.
    unsigned char records[(most_addresses + 1) * sizeof(plat_address)];
    std::size_t have = 0;
    bool ended = false;
    for (;;) {
        int ready = plat_wait_fd(fds[0], POLLIN, deadline);
        if (ready <= 0) break;
        ssize_t n = read(fds[0], records + have, sizeof records - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended = n == 0;
            break;
        }
        have += static_cast<std::size_t>(n);
    }
    close(fds[0]);
    if (!ended) kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    int stored = 0;
    for (std::size_t at = 0; at + sizeof(plat_address) <= have && stored < count; at += sizeof(plat_address))
        std::memcpy(&out[stored++], records + at, sizeof(plat_address));
    return stored;
}
