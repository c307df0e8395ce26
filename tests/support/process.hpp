// Running the built programs as a user would, for the tests: pipes or a pseudo-terminal on the
// standard streams, a fresh state directory each, a bounded wait.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// The built programs and the folder they are in.
std::string vorlix_path();
std::string tandrel_path();
std::string bin_dir();

// A fresh, private state directory (mode 0700) under a fresh temporary folder, removed with
// everything in it when the object goes.
class state_dir {
public:
    state_dir();
    ~state_dir();
    state_dir(const state_dir&) = delete;
    state_dir& operator=(const state_dir&) = delete;

    const std::string& path() const { return path_; }     // what VORLIX_RUNTIME_DIR holds
    const std::string& scratch() const { return scratch_; } // a private folder beside it for fixtures

    // clipboard/<format>: its bytes, or nothing when there is no such item.
    std::optional<std::string> item(unsigned format = 1) const;
    void set_item(const std::string& bytes, unsigned format = 1) const;
    std::vector<std::string> entries(const std::string& subdir) const; // names in shm/, queues/, ...

private:
    std::string scratch_;
    std::string path_;
};

enum class stream_kind {
    pipe,     // a pipe fed with the input (stdin) or read by the test (stdout, stderr)
    terminal, // a pseudo-terminal: a character device, like the console
    null,     // /dev/null
    closed,   // not open at all
};

struct run_options {
    std::string input;                           // bytes fed to standard input
    stream_kind stdin_kind = stream_kind::pipe;
    stream_kind stdout_kind = stream_kind::pipe;
    std::map<std::string, std::optional<std::string>> env; // set (value) or unset (nullopt)
    std::chrono::milliseconds timeout{20000};    // then the child is killed and timed_out set
    std::string stdin_file;                      // when set, standard input is this file
    std::string stdout_file;                     // when set, standard output goes to this file
    int controlling_terminal = -1;               // a terminal's slave side that becomes the child's /dev/tty
};

struct run_result {
    int exit_code = -1;  // when the process exited
    int signal = 0;      // when a signal ended it
    bool timed_out = false;
    std::string out;     // standard output (from the terminal too, as it arrived)
    std::string err;     // standard error
};

// Runs argv (argv[0] is the program's path) with VORLIX_RUNTIME_DIR set to the state directory.
run_result run(const std::vector<std::string>& argv, const state_dir& state, const run_options& options = {});

// In a forked child before exec: every signal at its default and none blocked, as a program
// expects to start, whatever the test process set up.
void default_signals();

// A pseudo-terminal in raw mode, both sides close-on-exec: every byte passes as written.
void open_raw_terminal(int* master, int* slave);

// A started process the test talks to or signals while it runs.
struct child {
    int pid = -1;
    int stdin_fd = -1;  // write end of its standard input pipe, or the terminal's master side
    int stdout_fd = -1; // read end of its standard output pipe (or the terminal's master side)
    int stderr_fd = -1;
    bool stdin_terminal = false; // the terminal stays open until the child ends: closing it hangs it up
};
child start(const std::vector<std::string>& argv, const state_dir& state, const run_options& options = {});
// Closes what is left of the child's streams, collects its output and waits (bounded).
run_result finish(child& c, std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

// The one line a failing vorlix writes on standard error.
inline std::string fail_line(const std::string& prog_name, const std::string& message)
{
    return prog_name + ": " + message + "\n";
}

// The full path of a program on PATH, or "" when it is not installed.
std::string find_program(const std::string& name);

// Writes a file with the given mode (0755 for a fixture program).
void write_file(const std::string& path, const std::string& bytes, unsigned mode = 0644);
std::string read_file(const std::string& path);
// An unnamed file holding bytes, as a stored item is handed to our owner; -1 on failure.
int item_file(const std::string& bytes);
// The live owners of ours (vorlix-owner) that serve the texts of this state directory.
std::vector<int> owners_of(const state_dir& state);
// For a child of the test alone: puts it in a mount namespace of its own in which
// /etc/resolv.conf names a resolver that never answers (a UDP socket of its own on
// 127.0.0.1:53, shared with any other such child), the file written at resolv_conf. The
// socket, or -1 where a namespace or the port cannot be had (not root, say).
int behind_a_silent_resolver(const std::string& resolv_conf);

// Polls until predicate holds or the time is up; returns whether it held.
template <class Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

} // namespace test_support

#include <thread>

template <class Predicate>
bool test_support::wait_until(Predicate predicate, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return predicate();
}
