// A command interpreter for the execute action. With STRESS_INTERPRETER_READY set it writes its
// pid into that file and waits; an interrupt or quit ends it with status 100 plus the signal's
// number, its own decision, while other signals end it as they would any program. Without it,
// it writes the command it was given to standard output and ends with status 0.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {
void on_keyboard_signal(int sig) { _exit(100 + sig); }
} // namespace

int main(int argc, char* argv[])
{
    const char* ready_file = std::getenv("STRESS_INTERPRETER_READY");
    if (ready_file == nullptr) {
        if (argc >= 3) {
            std::size_t n = std::strlen(argv[2]);
            if (write(1, argv[2], n) != static_cast<ssize_t>(n)) return 1;
        }
        return 0;
    }
    struct sigaction sa = {};
    sa.sa_handler = on_keyboard_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGQUIT, &sa, nullptr);
    sa.sa_handler = SIG_DFL;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    std::string tmp = std::string(ready_file) + ".tmp";
    std::string pid = std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) return 1;
    close(fd);
    rename(tmp.c_str(), ready_file);
    for (;;) pause();
}
