// The C runtime services: option parser, character-device test, command execution.
#include "runtime.hpp"

#include "platform_internal.hpp"
#include "sessions_internal.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>

namespace crt {

// Index of the argument being scanned; it moves on only once the last letter of that argument has
// been taken.
int optind = 1;
namespace {
int next_letter = 0; // position in argv[optind] of the next option letter; 0 between arguments
}

int format_invalid_option(char* buffer, unsigned long size, unsigned char letter)
{
    int n = letter >= 0x20 && letter <= 0x7E
                ? snprintf(buffer, size, "Invalid option `%c%c'\n", '-', letter)
                : snprintf(buffer, size, "Invalid option; character code=0x%.2x\n", letter);
    if (n < 0) return 0;
    // snprintf returns the length it wanted, so a cut-off text is reported as size - 1, the
    // characters really stored; size must be at least 1.
    return static_cast<unsigned long>(n) < size ? n : static_cast<int>(size) - 1;
}

int getopt(int argc, char* const argv[], const char* optstring)
{
    if (optind == 0) {
        optind = 1;
        // Without this, a scan given up inside an argument would resume in the middle of the new
        // one.
        next_letter = 0;
    }
    if (next_letter == 0) {
        if (optind >= argc || argv[optind] == nullptr) return -1;
        const char* arg = argv[optind];
        if (arg[0] != '-' || arg[1] == '\0') return -1;
        if (arg[1] == '-' && arg[2] == '\0') {
            ++optind;
            return -1;
        }
        next_letter = 1;
    }
    const char* arg = argv[optind];
    auto letter = static_cast<unsigned char>(arg[next_letter++]);
    // Done before the letter is judged, so an invalid letter is consumed too. For "-ab" at index
    // 1, 'a' leaves next_letter at 2, then 'b' sets optind to 2 and next_letter to 0.
    if (arg[next_letter] == '\0') {
        ++optind;
        next_letter = 0;
    }
    // A colon in optstring is never an option itself, and no letter takes a value.
    if (letter != ':' && std::strchr(optstring, letter) != nullptr) return letter;
    char line[64];
    format_invalid_option(line, sizeof line, letter);
    std::fputs(line, stderr);
    return '?';
}

int isatty(int handle)
{
    struct stat st;
    return fstat(handle, &st) == 0 && S_ISCHR(st.st_mode) ? 1 : 0;
}

int system(const char* command)
{
    const char* comspec = std::getenv("COMSPEC");
    if (comspec == nullptr || *comspec == '\0' || command == nullptr) return -1;
    char* argv[4] = {const_cast<char*>(comspec), nullptr, nullptr, nullptr};
    if (command[0] != '\0') {
        argv[1] = const_cast<char*>("/c");
        argv[2] = const_cast<char*>(command);
    }
    plat_ignore_interactive_signals(true);
    pid_t pid;
    int result = -1;
    // The interpreter is not killed with this process nor held to its CPU, and it enters no
    // session table, so it must be reaped here.
    if (plat_spawn(comspec, argv, environ, false, false, &pid) == NO_ERROR) {
        int status;
        pid_t got;
        // A signal handler can interrupt the wait while the interpreter still runs; giving up then
        // would lose its status.
        do {
            got = waitpid(pid, &status, 0);
        } while (got < 0 && errno == EINTR);
        if (got == pid) result = plat_result_code(status);
    }
    plat_ignore_interactive_signals(false);
    return result;
}

} // namespace crt
