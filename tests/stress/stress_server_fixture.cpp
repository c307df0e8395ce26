// Stands in for tandrel beside a copy of vorlix, to hold a run at a chosen point of a fetch.
// STRESS_REAL_TANDREL names the real server; STRESS_SERVER_MODE says what to do around it:
//   stall      fills the fetch pipe, then becomes the real server, which opens the clipboard,
//              copies the text and then blocks writing its length: a server that holds the
//              clipboard open for as long as the test wants
//   then-hold  runs the real server to its end, then leaves behind a process that has the
//              clipboard open (its pid in STRESS_HOLDER_FILE) and ends as the server did, so
//              that vorlix next blocks opening the clipboard itself
#include "argument_string.hpp"
#include "os2.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
void fill_pipe(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    static char chunk[65536];
    std::memset(chunk, 'x', sizeof chunk);
    while (write(fd, chunk, sizeof chunk) > 0) {}
    // Single bytes fill the last page too, so that even a 4-byte write has to wait.
    while (write(fd, chunk, 1) > 0) {}
    fcntl(fd, F_SETFL, flags);
}

[[noreturn]] void hold_clipboard(const char* ready_file)
{
    int null_fd = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null_fd, fd);
    for (int fd = 3; fd < 256; ++fd) close(fd);
    HAB hab = WinInitialize(0);
    if (hab == 0 || !WinOpenClipbrd(hab)) _exit(4);
    std::string tmp = std::string(ready_file) + ".tmp";
    std::string pid = std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) _exit(5);
    close(fd);
    rename(tmp.c_str(), ready_file);
    for (;;) pause();
}
} // namespace

int main(int argc, char* argv[])
{
    const char* real = std::getenv("STRESS_REAL_TANDREL");
    const char* mode = std::getenv("STRESS_SERVER_MODE");
    if (argc != 2 || real == nullptr || mode == nullptr) return 1;
    std::uint32_t address, write_handle;
    if (!decode_argument_string(argv[1], &address, &write_handle)) return 1;

    if (std::strcmp(mode, "stall") == 0) {
        fill_pipe(static_cast<int>(write_handle));
        execv(real, argv);
        return 1;
    }
    if (std::strcmp(mode, "then-hold") == 0) {
        const char* ready_file = std::getenv("STRESS_HOLDER_FILE");
        if (ready_file == nullptr) return 1;
        pid_t server = fork();
        if (server == 0) {
            execv(real, argv);
            _exit(127);
        }
        int status = 0;
        while (waitpid(server, &status, 0) < 0 && errno == EINTR) {}
        if (fork() == 0) hold_clipboard(ready_file);
        struct stat st;
        while (stat(ready_file, &st) != 0) usleep(1000);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    return 1;
}
