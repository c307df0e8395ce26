// Programs started by name as child sessions, and their termination records.
//
// The program a session starts is this test binary itself, found in its own folder (the
// folder of the running program) and told by VORLIX_TEST_ROLE, which the session inherits
// with the rest of the environment, to play the started program instead of running tests.
#include "fetch.hpp"
#include "forked_child.hpp"
#include "memory.hpp"
#include "pipes.hpp"
#include "pm_clipboard.hpp"
#include "queues.hpp"
#include "runtime.hpp"
#include "sessions.hpp"
#include "sessions_internal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace test_support;

namespace {

// The started program. Its one argument is "<fd> <action> <anything>": it writes what it
// received to fd, then does the action: "exit:N" ends with status N, "kill" dies by SIGKILL,
// "wait:R" ends with 0 once a byte arrives on R, "sleep" sleeps past any test's patience,
// "served" writes "served=" and the VORLIX_SERVED_ITEM it inherited (or "none"), then " offered="
// and the VORLIX_OFFERED_OBJECT (or "none"), and ends with 0.
int play_started_program(int argc, char** argv)
{
    alarm(30); // never outlives a broken test by long
    if (argc < 2) return 120;
    int fd = std::atoi(argv[1]);
    char action[64] = {};
    std::sscanf(argv[1], "%*d %63s", action);
    std::string report = "argc=" + std::to_string(argc) + " arg=" + argv[1] + " pid=" + std::to_string(getpid()) + "\n";
    if (write(fd, report.data(), report.size()) != static_cast<ssize_t>(report.size())) return 121;
    if (std::strncmp(action, "exit:", 5) == 0) _exit(std::atoi(action + 5));
    if (std::strcmp(action, "kill") == 0) raise(SIGKILL);
    if (std::strncmp(action, "wait:", 5) == 0) {
        char c;
        _exit(read(std::atoi(action + 5), &c, 1) == 1 ? 0 : 122);
    }
    if (std::strcmp(action, "served") == 0) {
        const char* served = std::getenv("VORLIX_SERVED_ITEM");
        const char* offered = std::getenv("VORLIX_OFFERED_OBJECT");
        std::string line =
            std::string("served=") + (served ? served : "none") + " offered=" + (offered ? offered : "none") + "\n";
        _exit(write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 124);
    }
    if (std::strcmp(action, "sleep") == 0) {
        sleep(30);
        _exit(0);
    }
    return 123;
}

std::string self_name()
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Starts program as vorlix starts its server.
APIRET start(const char* program, const char* inputs, const char* term_queue = fetch_queue_name)
{
    STARTDATA sd = fetch_start_data(program, inputs, term_queue);
    ULONG session;
    PID pid;
    return DosStartSession(&sd, &session, &pid);
}

// Waits for the termination record; reports the read's code and the result code, and frees it.
void read_record(HQUEUE hq, const reporter& report, const std::string& prefix = "")
{
    REQUESTDATA request = {};
    ULONG length = 0;
    PVOID element = nullptr;
    BYTE priority = 0;
    APIRET rc = DosReadQueue(hq, &request, &length, &element, 0, DCWW_WAIT, &priority, 0);
    report(prefix + "read", rc);
    if (rc != NO_ERROR) return;
    report(prefix + "length", length);
    auto* record = static_cast<TERMINATION_RECORD*>(element);
    report(prefix + "result", record->result_code);
    report(prefix + "session", record->session_id);
    report(prefix + "pid", request.pid);
    report(prefix + "free", DosFreeMem(element));
}

std::string read_pipe(HFILE r)
{
    char buffer[512];
    ULONG got = 0;
    if (DosRead(r, buffer, sizeof buffer, &got) != NO_ERROR) return "<read failed>";
    std::string text(buffer, got);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(0, text.find(" pid="));
}
// The first line the started program reports on fd, or what came before it went silent.
std::string read_report_line(int fd)
{
    std::string heard;
    while (heard.find('\n') == std::string::npos && channel::readable_within(fd, std::chrono::milliseconds(10000))) {
        char buffer[256];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        heard.append(buffer, static_cast<std::size_t>(n));
    }
    return heard;
}
} // namespace

int main(int argc, char** argv)
{
    return role_or_tests_main(argc, argv, {{"started", [&] { return play_started_program(argc, argv); }}});
}

TEST(Sessions, StartedProgramGetsItsArgumentAndHandleAndItsStatusArrivesInTheQueue)
{
    for (std::string status : {"0", "1", "3"}) {
        state_dir state;
        child_outcome r = run_child(state.path(), [&](const reporter& report) {
            setenv(test_role_variable, "started", 1);
            HQUEUE hq;
            HFILE pipe_read, pipe_write;
            report("create", DosCreateQueue(&hq, QUE_FIFO | QUE_CONVERT_ADDRESS, fetch_queue_name));
            report("pipe", DosCreatePipe(&pipe_read, &pipe_write, 4));
            // Blanks included: the argument string reaches the program as one argument.
            std::string inputs = std::to_string(pipe_write) + " exit:" + status + " -2147418112;-32767;5;0  two  blanks";
            report("inputs", inputs);
            std::string program = self_name();
            STARTDATA sd = fetch_start_data(program.c_str(), inputs.c_str(), fetch_queue_name);
            ULONG session = 0;
            PID pid = 0;
            report("start", DosStartSession(&sd, &session, &pid));
            report("started session", session);
            report("started pid", pid);
            read_record(hq, report);
            report("heard", read_pipe(pipe_read));
            // One session, one record: nothing is left to wait for.
            read_record(hq, report, "again ");
            return 0;
        });
        SCOPED_TRACE("exit status " + status);
        ASSERT_TRUE(r.exited_with(0)) << r.summary();
        EXPECT_EQ(r.number("create"), 0);
        EXPECT_EQ(r.number("pipe"), 0);
        ASSERT_EQ(r.number("start"), 0) << r.summary();
        EXPECT_EQ(r.number("read"), 0);
        EXPECT_EQ(r.number("length"), 4);
        EXPECT_EQ(r.number("result"), std::stoi(status));
        EXPECT_EQ(r.number("session"), r.number("started session") & 0xFFFF);
        EXPECT_EQ(r.number("pid"), r.number("started pid"));
        EXPECT_EQ(r.number("free"), 0);
        EXPECT_EQ(r.text("heard"), "argc=2 arg=" + r.text("inputs"));
        EXPECT_EQ(r.number("again read"), ERROR_QUE_EMPTY);
    }
}

// What a process was told of the desktop by its own parent is never passed on to a session it
// starts: only what it found itself (which needs a desktop, and these tests have the store).
// Starts the program with "served", after making the shared objects given (flags of each), and
// reports "start", "result", "objects" (their addresses in hexadecimal, joined by ':'), "self"
// (the starter's pid in hexadecimal) and what the program heard ("served").
child_outcome start_with_objects(const state_dir& state, const std::vector<ULONG>& objects)
{
    return run_child(state.path(), [&](const reporter& report) {
        setenv(test_role_variable, "started", 1);
        // What our own parent said never reaches the program.
        setenv("VORLIX_SERVED_ITEM", (std::to_string(getppid()) + ":x:c:fe00:1234").c_str(), 1);
        setenv("VORLIX_OFFERED_OBJECT", (std::to_string(getppid()) + ":ec000000").c_str(), 1);
        std::string made;
        for (ULONG flags : objects) {
            PVOID base = nullptr;
            if (DosAllocSharedMem(&base, nullptr, 1 << 20, PAG_READ | PAG_WRITE | flags) != NO_ERROR) return 2;
            char hex[16];
            snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(base)));
            made += (made.empty() ? "" : ":") + std::string(hex);
        }
        report("objects", made);
        char self[16];
        snprintf(self, sizeof self, "%llx", static_cast<unsigned long long>(getpid()));
        report("self", self);
        HQUEUE hq;
        HFILE pipe_read, pipe_write;
        report("create", DosCreateQueue(&hq, QUE_FIFO | QUE_CONVERT_ADDRESS, fetch_queue_name));
        report("pipe", DosCreatePipe(&pipe_read, &pipe_write, 4));
        std::string inputs = std::to_string(pipe_write) + " served";
        std::string program = self_name();
        report("start", start(program.c_str(), inputs.c_str()));
        read_record(hq, report);
        char buffer[512];
        ULONG got = 0, more = 0;
        DosRead(pipe_read, buffer, sizeof buffer, &got);
        std::string heard(buffer, got);
        if (heard.find("served=") == std::string::npos && DosRead(pipe_read, buffer, sizeof buffer, &more) == NO_ERROR)
            heard.append(buffer, more);
        report("served", heard.substr(heard.find("served=")));
        return 0;
    });
}

TEST(Sessions, ASessionNeverInheritsWhatItsStarterWasToldOfTheDesktop)
{
    state_dir state;
    child_outcome r = start_with_objects(state, {});
    ASSERT_TRUE(r.exited_with(0)) << r.summary();
    ASSERT_EQ(r.number("start"), 0) << r.summary();
    EXPECT_EQ(r.number("result"), 0);
    EXPECT_EQ(r.text("served"), "served=none offered=none");
}

// The program is told of the fetch object made for it when there is exactly one object it can
// get from memory: of two it cannot know which it is to fill, and a giveable object lives in
// the store, where a fetch never writes.
TEST(Sessions, ASessionIsOfferedTheOneObjectItsStarterMadeForItToGet)
{
    struct row {
        const char* name;
        std::vector<ULONG> objects;
        bool offered; // the first object is offered
    };
    const row rows[] = {
        {"one gettable object", {OBJ_GETTABLE}, true},
        {"two gettable objects", {OBJ_GETTABLE, OBJ_GETTABLE}, false},
        {"a giveable object", {OBJ_GIVEABLE}, false},
        {"a gettable object beside a giveable one", {OBJ_GIVEABLE, OBJ_GETTABLE}, true},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        state_dir state;
        child_outcome r = start_with_objects(state, c.objects);
        ASSERT_TRUE(r.exited_with(0)) << r.summary();
        ASSERT_EQ(r.number("start"), 0) << r.summary();
        std::string objects = r.text("objects");
        std::string last = objects.substr(objects.rfind(':') + 1);
        EXPECT_EQ(r.text("served"), "served=none offered=" + (c.offered ? r.text("self") + ":" + last : "none"));
    }
}

TEST(Sessions, ReadQueueWaitsForTheSessionToEnd)
{
    state_dir state;
    int release[2];
    ASSERT_EQ(pipe2(release, 0), 0); // inherited by the started program
    channel reading;
    forked_child c = fork_child(state.path(), [&](const reporter& report) {
        setenv(test_role_variable, "started", 1);
        HQUEUE hq;
        HFILE pipe_read, pipe_write;
        report("create", DosCreateQueue(&hq, QUE_FIFO | QUE_CONVERT_ADDRESS, fetch_queue_name));
        report("pipe", DosCreatePipe(&pipe_read, &pipe_write, 4));
        std::string inputs = std::to_string(pipe_write) + " wait:" + std::to_string(release[0]);
        report("start", start(self_name().c_str(), inputs.c_str()));
        reading.send();
        read_record(hq, report);
        return 0;
    });
    close(release[0]);
    ASSERT_TRUE(reading.receive());
    // The session cannot end before the test releases it, so the reader must still wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(has_ended(c)) << "DosReadQueue returned before the session ended";
    char go = 'g';
    EXPECT_EQ(write(release[1], &go, 1), 1);
    close(release[1]);
    child_outcome r = finish_child(c);
    ASSERT_TRUE(r.exited_with(0)) << r.summary();
    EXPECT_EQ(r.number("start"), 0);
    EXPECT_EQ(r.number("read"), 0);
    EXPECT_EQ(r.number("result"), 0);
}

namespace {
// "Cpus_allowed_list:\t0-14\n" from a /proc/<pid>/status.
std::string allowed_cpus_line(const std::string& status)
{
    std::size_t at = status.find("Cpus_allowed_list");
    if (at == std::string::npos) return "<none>";
    return status.substr(at, status.find('\n', at) + 1 - at);
}
} // namespace

// The caller is held on one CPU while its program runs; neither may be left there, nor may a
// command run meanwhile start there, or every command a fetched text runs would share that CPU.
TEST(Sessions, ProgramAndCallerKeepTheCpusTheyMayUse)
{
    state_dir state;
    const std::string allowed = state.scratch() + "/allowed";
    const std::string interpreter = state.scratch() + "/vorlix-test-interpreter";
    write_file(interpreter, "#!/bin/sh\ngrep Cpus_allowed_list /proc/$$/status > '" + allowed + "'\n", 0755);
    int release[2];
    ASSERT_EQ(pipe2(release, 0), 0);
    child_outcome r = run_child(state.path(), [&](const reporter& report) {
        setenv(test_role_variable, "started", 1);
        cpu_set_t before, program, after;
        if (sched_getaffinity(0, sizeof before, &before) != 0) return 2;
        report("cpus before", CPU_COUNT(&before));
        HQUEUE hq;
        report("create", DosCreateQueue(&hq, QUE_FIFO | QUE_CONVERT_ADDRESS, fetch_queue_name));
        std::string inputs = "2 wait:" + std::to_string(release[0]);
        std::string name = self_name();
        STARTDATA sd = fetch_start_data(name.c_str(), inputs.c_str(), fetch_queue_name);
        ULONG session;
        PID pid;
        report("start", DosStartSession(&sd, &session, &pid));
        report("program has ours", sched_getaffinity(pid, sizeof program, &program) == 0 && CPU_EQUAL(&before, &program));
        setenv("COMSPEC", interpreter.c_str(), 1);
        report("system", crt::system("meanwhile"));
        if (write(release[1], "g", 1) != 1) return 3;
        read_record(hq, report);
        sched_getaffinity(0, sizeof after, &after);
        report("same cpus after", CPU_EQUAL(&before, &after));
        // A start that fails leaves them alone too.
        report("missing", start("vorlix-test-missing", "2 exit:0"));
        sched_getaffinity(0, sizeof after, &after);
        report("same cpus after a failed start", CPU_EQUAL(&before, &after));
        return 0;
    });
    close(release[0]);
    close(release[1]);
    ASSERT_TRUE(r.exited_with(0)) << r.summary();
    ASSERT_EQ(r.number("start"), 0) << r.summary();
    EXPECT_EQ(r.number("program has ours"), 1) << r.summary();
    EXPECT_EQ(r.number("result"), 0);
    EXPECT_EQ(r.number("same cpus after"), 1) << r.summary();
    EXPECT_EQ(r.number("missing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(r.number("same cpus after a failed start"), 1) << r.summary();
    EXPECT_EQ(r.number("system"), 0);
    EXPECT_EQ(read_file(allowed), allowed_cpus_line(read_file("/proc/self/status")))
        << "the command run while the program ran was held on one CPU";
}

TEST(Sessions, ProgramKilledByASignalReportsANonzeroResult)
{
    state_dir state;
    child_outcome r = run_child(state.path(), [](const reporter& report) {
        setenv(test_role_variable, "started", 1);
        HQUEUE hq;
        HFILE pipe_read, pipe_write;
        report("create", DosCreateQueue(&hq, QUE_FIFO | QUE_CONVERT_ADDRESS, fetch_queue_name));
        report("pipe", DosCreatePipe(&pipe_read, &pipe_write, 4));
        std::string inputs = std::to_string(pipe_write) + " kill";
        report("start", start(self_name().c_str(), inputs.c_str()));
        read_record(hq, report);
        return 0;
    });
    ASSERT_TRUE(r.exited_with(0)) << r.summary();
    EXPECT_EQ(r.number("start"), 0);
    EXPECT_EQ(r.number("read"), 0);
    EXPECT_NE(r.number("result"), 0);
    EXPECT_NE(r.number("result"), LLONG_MIN);
    EXPECT_EQ(r.number("free"), 0);
}

// Where a program is looked for: the folder of the running program, then the absolute entries
// of PATH, never the current directory.
TEST(Sessions, ProgramLookup)
{
    state_dir state;
    const std::string scratch = state.scratch();
    const std::string on_path = scratch + "/on-path";
    mkdir(on_path.c_str(), 0700);
    mkdir((scratch + "/sub").c_str(), 0700);
    const std::string script = "#!/bin/sh\nexit 7\n";
    write_file(on_path + "/vorlix-test-onpath", script, 0755);
    write_file(on_path + "/vorlix-test-noexec", script, 0644);
    write_file(scratch + "/vorlix-test-cwd", script, 0755);
    write_file(scratch + "/sub/vorlix-test-cwd", script, 0755);

    struct row {
        std::string program;
        std::string path; // PATH while starting
        APIRET start;
        long long result; // the record's result code after a start
    };
    const std::string self = self_name();
    const std::vector<row> rows = {
        {self, "/nonexistent-vorlix", NO_ERROR, 5},
        {self + ".exe", "/nonexistent-vorlix", NO_ERROR, 5},
        {"vorlix-test-onpath", "/nonexistent-vorlix:" + on_path, NO_ERROR, 7},
        {"vorlix-test-onpath.exe", on_path, NO_ERROR, 7},
        {"vorlix-test-missing", on_path, ERROR_FILE_NOT_FOUND, 0},
        {"vorlix-test-noexec", on_path, ERROR_ACCESS_DENIED, 0},
        {"vorlix-test-cwd", "/nonexistent-vorlix", ERROR_FILE_NOT_FOUND, 0},
        {"vorlix-test-cwd", "", ERROR_FILE_NOT_FOUND, 0},
        {"vorlix-test-cwd", ":/nonexistent-vorlix", ERROR_FILE_NOT_FOUND, 0},
        {"vorlix-test-cwd", "/nonexistent-vorlix::", ERROR_FILE_NOT_FOUND, 0},
        {"vorlix-test-cwd", ".", ERROR_FILE_NOT_FOUND, 0},
        {"vorlix-test-cwd", "sub", ERROR_FILE_NOT_FOUND, 0},
        {"vorlix-test-cwd.exe", "./sub:sub", ERROR_FILE_NOT_FOUND, 0},
    };
    for (const row& row : rows) {
        SCOPED_TRACE("program \"" + row.program + "\", PATH \"" + row.path + "\"");
        child_outcome r = run_child(state.path(), [&](const reporter& report) {
            setenv(test_role_variable, "started", 1);
            if (chdir(scratch.c_str()) != 0) return 2;
            HQUEUE hq;
            HFILE pipe_read, pipe_write;
            report("create", DosCreateQueue(&hq, QUE_FIFO | QUE_CONVERT_ADDRESS, fetch_queue_name));
            report("pipe", DosCreatePipe(&pipe_read, &pipe_write, 4));
            std::string inputs = std::to_string(pipe_write) + " exit:5";
            setenv("PATH", row.path.c_str(), 1);
            APIRET rc = start(row.program.c_str(), inputs.c_str());
            report("start", rc);
            if (rc == NO_ERROR) read_record(hq, report);
            return 0;
        });
        ASSERT_TRUE(r.exited_with(0)) << r.summary();
        EXPECT_EQ(r.number("start"), row.start) << r.summary();
        if (row.start == NO_ERROR) {
            EXPECT_EQ(r.number("result"), row.result) << r.summary();
        }
    }
}

TEST(Sessions, TermQMustBeAQueueOfThisProcess)
{
    state_dir state;
    channel held, go;
    forked_child holder = fork_child(state.path(), [&](const reporter& report) {
        HQUEUE hq;
        report("create", DosCreateQueue(&hq, QUE_FIFO | QUE_CONVERT_ADDRESS, "\\QUEUES\\HELD\\ELSEWHERE"));
        held.send();
        go.receive(std::chrono::milliseconds(20000));
        return 0;
    });
    ASSERT_TRUE(held.receive());
    child_outcome r = run_child(state.path(), [](const reporter& report) {
        setenv(test_role_variable, "started", 1);
        HQUEUE hq;
        report("create", DosCreateQueue(&hq, QUE_FIFO | QUE_CONVERT_ADDRESS, fetch_queue_name));
        std::string inputs = "2 exit:0";
        report("no such queue", start(self_name().c_str(), inputs.c_str(), "\\QUEUES\\ZT\\NOBODY"));
        report("another's queue", start(self_name().c_str(), inputs.c_str(), "\\QUEUES\\HELD\\ELSEWHERE"));
        return 0;
    });
    go.send();
    child_outcome h = finish_child(holder);
    EXPECT_EQ(h.number("create"), 0) << h.summary();
    ASSERT_TRUE(r.exited_with(0)) << r.summary();
    EXPECT_EQ(r.number("create"), 0);
    EXPECT_EQ(r.number("no such queue"), ERROR_QUE_NAME_NOT_EXIST);
    EXPECT_EQ(r.number("another's queue"), ERROR_QUE_NAME_NOT_EXIST);
}

TEST(Sessions, RelatedChildDiesWithItsParent)
{
    state_dir state;
    // The started program holds the write end of this pipe: the read end sees its end when the
    // program has died, whoever reaps it.
    int alive[2];
    ASSERT_EQ(pipe2(alive, 0), 0);
    channel started;
    forked_child parent = fork_child(state.path(), [&](const reporter& report) {
        setenv(test_role_variable, "started", 1);
        close(alive[0]);
        HQUEUE hq;
        report("create", DosCreateQueue(&hq, QUE_FIFO | QUE_CONVERT_ADDRESS, fetch_queue_name));
        std::string inputs = std::to_string(alive[1]) + " sleep";
        report("start", start(self_name().c_str(), inputs.c_str()));
        close(alive[1]);
        started.send();
        sleep(30);
        return 0;
    });
    close(alive[1]);
    ASSERT_TRUE(started.receive());
    // The program's report, once it runs.
    std::string heard = read_report_line(alive[0]);
    ASSERT_NE(heard.find("argc=2"), std::string::npos) << heard;
    pid_t program = std::atoi(heard.c_str() + heard.find("pid=") + 4);

    kill(parent.pid, SIGKILL);
    child_outcome r = finish_child(parent);
    EXPECT_TRUE(r.killed_by(SIGKILL)) << r.summary();
    EXPECT_EQ(r.number("start"), 0);
    bool gone = false;
    while (channel::readable_within(alive[0], std::chrono::milliseconds(5000))) {
        char c;
        ssize_t n = read(alive[0], &c, 1);
        if (n == 0) {
            gone = true;
            break;
        }
        if (n < 0 && errno != EINTR) break;
    }
    close(alive[0]);
    EXPECT_TRUE(gone) << "the started program outlived its parent by 5 s";
    if (!gone && program > 0) kill(program, SIGKILL);
}

// A program outlives its starter when it is not a related child; it must not keep the names
// its starter owned, or no later fetch could create the queue or open the clipboard.
TEST(Sessions, IndependentProgramHoldsNoneOfItsStartersNames)
{
    state_dir state;
    int alive[2];
    ASSERT_EQ(pipe2(alive, 0), 0);
    channel started;
    forked_child starter = fork_child(state.path(), [&](const reporter& report) {
        setenv(test_role_variable, "started", 1);
        close(alive[0]);
        HQUEUE hq;
        report("create", DosCreateQueue(&hq, QUE_FIFO | QUE_CONVERT_ADDRESS, fetch_queue_name));
        HAB hab = WinInitialize(0);
        report("open", WinOpenClipbrd(hab));
        std::string inputs = std::to_string(alive[1]) + " sleep";
        std::string program = self_name();
        STARTDATA sd = fetch_start_data(program.c_str(), inputs.c_str(), fetch_queue_name);
        sd.Related = SSF_RELATED_INDEPENDENT;
        ULONG session;
        PID pid;
        report("start", DosStartSession(&sd, &session, &pid));
        close(alive[1]);
        started.send();
        sleep(30);
        return 0;
    });
    close(alive[1]);
    ASSERT_TRUE(started.receive());
    std::string heard = read_report_line(alive[0]);
    close(alive[0]);
    pid_t program = heard.find("pid=") == std::string::npos ? 0 : std::atoi(heard.c_str() + heard.find("pid=") + 4);
    ASSERT_GT(program, 0) << heard;
    kill(starter.pid, SIGKILL);
    child_outcome s = finish_child(starter);
    EXPECT_EQ(s.number("start"), 0) << s.summary();

    child_outcome next = run_child(state.path(), [](const reporter& report) {
        HQUEUE hq;
        report("create", DosCreateQueue(&hq, QUE_FIFO | QUE_CONVERT_ADDRESS, fetch_queue_name));
        report("open", WinOpenClipbrd(WinInitialize(0)));
        return 0;
    }, std::chrono::milliseconds(5000));
    kill(program, SIGKILL);
    EXPECT_FALSE(next.timed_out) << "the clipboard stayed locked by the started program";
    EXPECT_EQ(next.number("create"), 0) << next.summary();
    EXPECT_NE(next.number("open"), 0) << next.summary();
}

namespace {
// Runs script under /bin/sh through plat_start_program, -2 among fds standing for a pipe the
// test reads: what it printed, its lines ended by '|' to fit one report line.
std::string started_output(const std::string& script, std::vector<int> fds, bool new_session, APIRET* rc)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return "";
    for (int& fd : fds)
        if (fd == -2) fd = out[1];
    std::string shell = "/bin/sh", flag = "-c", body = script;
    char* argv[] = {shell.data(), flag.data(), body.data(), nullptr};
    plat_program_start start = {"/bin/sh", argv, environ, fds.data(), static_cast<int>(fds.size()), new_session, false,
                                nullptr};
    pid_t pid = 0;
    *rc = plat_start_program(start, &pid);
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    if (*rc == NO_ERROR) waitpid(pid, nullptr, 0);
    std::replace(text.begin(), text.end(), '\n', '|');
    return text;
}
} // namespace

// The platform's one way to start a program: the program gets exactly the descriptors asked
// for (a stray inheritable one of ours included, it is closed), its signals as a program
// expects them, a session of its own when asked; a program that cannot be run is the call's
// own error code, with no child left behind.
TEST(StartProgram, GivesExactlyWhatItIsAskedFor)
{
    state_dir state;
    child_outcome c = run_child(state.path(), [](const reporter& report) {
        int item = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        int stray = fcntl(item, F_DUPFD, 20); // inheritable, as a DosCreatePipe handle is
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGUSR1);
        sigprocmask(SIG_BLOCK, &block, nullptr);
        APIRET rc;
        report("fds", started_output("n=0; while [ $n -le 25 ]; do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; n=$((n+1)); done; "
                                     "echo; readlink /proc/$$/fd/0 /proc/$$/fd/2 /proc/$$/fd/3",
                                     {-1, -2, -1, item}, false, &rc));
        report("fds rc", rc);
        report("session", started_output("set -- $(cat /proc/$$/stat); [ \"$6\" = $$ ] && echo own; pwd", {-1, -2, -1},
                                         true, &rc));
        report("signals", started_output("exec grep SigBlk /proc/self/status", {-1, -2, -1}, false, &rc));
        std::string shell = "/bin/sh", flag = "-c", probe = "[ -e /proc/$$/fd/20 ]";
        char* argv[] = {shell.data(), flag.data(), probe.data(), nullptr};
        plat_program_start inheriting = {"/bin/sh", argv, environ, nullptr, 0, false, false, nullptr};
        pid_t pid = 0;
        int status = -1;
        if (plat_start_program(inheriting, &pid) == NO_ERROR) waitpid(pid, &status, 0);
        report("inherited", status);
        std::string no_program = "/no/such/program", root = "/";
        char* missing_argv[] = {no_program.data(), nullptr};
        char* folder_argv[] = {root.data(), nullptr};
        plat_program_start missing = {no_program.c_str(), missing_argv, environ, nullptr, 0, false, false, nullptr};
        report("missing", plat_start_program(missing, &pid));
        plat_program_start folder = {root.c_str(), folder_argv, environ, nullptr, 0, false, false, nullptr};
        report("folder", plat_start_program(folder, &pid));
        report("children left", waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD ? 0 : 1);
        close(stray);
        close(item);
        return 0;
    });
    ASSERT_TRUE(c.exited_with(0)) << c.summary();
    EXPECT_EQ(c.number("fds rc"), 0);
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    EXPECT_EQ(c.text("fds"), "0 1 2 3 |/dev/null|/dev/null|" + std::string(self) + "|") << c.summary();
    EXPECT_EQ(c.text("session"), "own|/|");
    EXPECT_EQ(c.text("signals"), "SigBlk:\t0000000000000000|");
    EXPECT_EQ(c.number("inherited"), 0) << "with no descriptors asked for, every inheritable one is kept";
    EXPECT_EQ(c.number("missing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(c.number("folder"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(c.number("children left"), 0);
}
