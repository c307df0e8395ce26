// tandrel run by hand, the way vorlix runs it: this process prepares the shared object and
// the pipe itself, so that what the server leaves in them can be checked byte for byte.
#include "argument_string.hpp"
#include "os2.hpp"
#include "process.hpp"
#include "xvfb.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

using namespace test_support;

namespace {

constexpr ULONG fetch_object_size = 0x4000000;

// The whole state directory stays exactly as it was: tandrel changes no item and, before it
// has decoded its argument, does not even initialise PM (which would create shm/ and queues/).
void expect_untouched_before_pm(const state_dir& state, const run_result& r)
{
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(state.item(), "keep");
    EXPECT_EQ(state.entries(""), std::vector<std::string>{"clipboard"});
}

TEST(TandrelArguments, WrongArgumentCountFailsSilentlyBeforeAnyPmCall)
{
    const std::vector<std::vector<std::string>> extra_arguments = {
        {},
        {"305397760;4660;5;0", "305397760;4660;5;0"},
        {"", ""},
    };
    for (const auto& extra : extra_arguments) {
        SCOPED_TRACE(extra.size());
        state_dir state;
        state.set_item("keep");
        std::vector<std::string> argv = {tandrel_path()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        expect_untouched_before_pm(state, run(argv, state));
    }
}

TEST(TandrelArguments, MalformedArgumentStringFailsSilentlyBeforeAnyPmCall)
{
    for (const char* argument : {"", "305397760;4660;5", "305397760,4660,5,0", "305397760 ;4660;5;0", "tandrel",
                                 "2147483648;0;5;0"}) {
        SCOPED_TRACE(argument);
        state_dir state;
        state.set_item("keep");
        expect_untouched_before_pm(state, run({tandrel_path(), argument}, state));
    }
}

// The tests below act as vorlix: this process allocates the fetch object and the pipe in a
// state directory it shares with the server. The platform reads that directory's location
// once per process, so one directory serves every test of the program.
class TandrelByHand : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        state = new state_dir;
        ::setenv("VORLIX_RUNTIME_DIR", state->path().c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        delete state;
        state = nullptr;
    }

    void SetUp() override
    {
        ASSERT_EQ(DosAllocSharedMem(&memory, nullptr, fetch_object_size, PAG_READ | PAG_WRITE | OBJ_GETTABLE), NO_ERROR);
        ASSERT_EQ(DosCreatePipe(&read_end, &write_end, 4), NO_ERROR);
    }

    void TearDown() override
    {
        if (memory) DosFreeMem(memory);
        if (write_end) DosClose(write_end);
        if (read_end) DosClose(read_end);
        memory = nullptr;
        read_end = write_end = 0;
        ::unlink((state->path() + "/clipboard/1").c_str());
        ::unlink((state->path() + "/clipboard/2").c_str());
        EXPECT_TRUE(state->entries("shm").empty());
        EXPECT_TRUE(state->entries("queues").empty());
    }

    // A fresh object and pipe, for a case that must not see what an earlier one left.
    void renew()
    {
        TearDown();
        SetUp();
    }

    std::uint32_t address() const { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(memory)); }

    std::string argument(std::uint32_t handle) const
    {
        char buffer[argument_string_size];
        encode_argument_string(address(), handle, buffer);
        return buffer;
    }
    std::string argument() const { return argument(write_end); }

    run_result serve(const std::string& arg, const run_options& options = {})
    {
        run_options o = options;
        o.stdin_kind = stream_kind::null;
        return run({tandrel_path(), arg}, *state, o);
    }

    // What the server left in the pipe; the read end never waits.
    std::string pipe_contents() const
    {
        std::string bytes;
        char buffer[64];
        for (;;) {
            ssize_t n = ::read(static_cast<int>(read_end), buffer, sizeof buffer);
            if (n > 0) {
                bytes.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return bytes;
        }
    }

    static std::string length_message(std::uint32_t length)
    {
        std::string m(4, '\0');
        for (int i = 0; i < 4; ++i) m[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
        return m;
    }

    const char* bytes() const { return static_cast<const char*>(memory); }

    // Bytes of backing store the object has: what the server committed.
    long long committed_bytes() const
    {
        std::vector<std::string> names = state->entries("shm");
        if (names.size() != 1) return -1;
        struct stat st;
        if (::stat((state->path() + "/shm/" + names[0]).c_str(), &st) != 0) return -1;
        return static_cast<long long>(st.st_blocks) * 512;
    }

    static state_dir* state;
    PVOID memory = nullptr;
    HFILE read_end = 0;
    HFILE write_end = 0;
};
state_dir* TandrelByHand::state = nullptr;

TEST_F(TandrelByHand, CopiesTheTextBlockAndWritesItsLength)
{
    struct text_case {
        std::string item;  // clipboard/1 as stored
        std::string block; // what the object must hold, terminator included
    };
    const std::string page(4096, 'x');
    const text_case cases[] = {
        {"hello", std::string("hello\0", 6)},          // stored without a terminator
        {std::string("hello\0", 6), std::string("hello\0", 6)},
        {"", std::string(1, '\0')},                    // an empty text is a lone NUL
        {std::string(1, '\0'), std::string(1, '\0')},
        {std::string("ab\0cd\0", 6), std::string("ab\0", 3)}, // up to the first NUL only
        {"abc\r\n", std::string("abc\r\n\0", 6)},
        {page, page + '\0'},                            // the terminator on a page of its own
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.item.substr(0, 16)) + " of " + std::to_string(c.item.size()));
        state->set_item(c.item);
        run_result r = serve(argument());
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(pipe_contents(), length_message(static_cast<std::uint32_t>(c.block.size())));
        EXPECT_EQ(std::string(bytes(), c.block.size()), c.block);
        // The server commits only what the block covers, never the whole 64 MiB object.
        long long committed = committed_bytes();
        EXPECT_GE(committed, 0);
        EXPECT_LT(committed, 1 << 20);
        EXPECT_EQ(state->item(), c.item);
        renew();
    }
}

TEST_F(TandrelByHand, EveryWayOfWritingTheSameValuesIsServed)
{
    const std::uint32_t a = address();
    const auto low = [](std::uint32_t v) { return std::to_string(v & 0xFFFF); };
    const auto high = [](std::uint32_t v) { return std::to_string(static_cast<std::int32_t>(v) >> 16); };
    const std::string forms[] = {
        argument(),
        low(a) + ";" + high(a) + ";" + low(write_end) + ";" + high(write_end),
        argument() + ";and more",
        " " + std::to_string(static_cast<std::int32_t>(a)) + "; " + high(a) + ";+" + std::to_string(write_end) + ";0",
    };
    for (const std::string& form : forms) {
        SCOPED_TRACE(form);
        state->set_item("hello");
        run_result r = serve(form);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(pipe_contents(), length_message(6));
        EXPECT_EQ(std::string(bytes(), 6), std::string("hello\0", 6));
    }
}

TEST_F(TandrelByHand, NoTextItemFailsAndTouchesNeitherObjectNorPipe)
{
    state->set_item("not text", 2);
    run_result r = serve(argument());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(pipe_contents(), "");
    EXPECT_EQ(bytes()[0], '\0');
    EXPECT_EQ(state->item(1), std::nullopt);
    EXPECT_EQ(state->item(2), "not text");
}

TEST_F(TandrelByHand, AddressThatIsNoSharedObjectFails)
{
    const std::uint32_t a = address();
    const std::uint32_t addresses[] = {
        0x12340000,  // nothing there
        0,           // null
        a + 0x1000,  // inside our object, but not its base
        a + 0x4000000, // the slot above it, where nothing was allocated
    };
    for (std::uint32_t wrong : addresses) {
        SCOPED_TRACE(wrong);
        state->set_item("hello");
        char buffer[argument_string_size];
        encode_argument_string(wrong, write_end, buffer);
        run_result r = serve(buffer);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(pipe_contents(), "");
        EXPECT_EQ(bytes()[0], '\0');
        EXPECT_EQ(state->item(), "hello");
    }
}

TEST_F(TandrelByHand, WriteHandleThatCannotBeWrittenFailsAfterTheCopy)
{
    // 999 is not open in the server; the read end is open but not for writing.
    for (HFILE handle : {HFILE{999}, read_end}) {
        SCOPED_TRACE(handle);
        state->set_item("hello");
        run_result r = serve(argument(handle));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(pipe_contents(), "");
        // The copy comes before the report, so the block is there although the run failed.
        EXPECT_EQ(std::string(bytes(), 6), std::string("hello\0", 6));
        EXPECT_EQ(state->item(), "hello");
    }
}

TEST_F(TandrelByHand, EveryFailingCallEndsWithStatusOneAndNoLengthMessage)
{
    struct fault_case {
        const char* rule;
        bool copied; // the block reached the object before the failure
    };
    const fault_case cases[] = {
        {"DosExitList=8", false},       {"WinInitialize=0", false},   {"WinCreateMsgQueue=0", false},
        {"WinQueryClipbrdFmtInfo=0", false}, {"WinOpenClipbrd=0", false}, {"WinQueryClipbrdData=0", false},
        {"DosGetSharedMem=5", false},   {"DosSetMem=8", false},       {"DosWrite=109", true},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.rule);
        state->set_item("hello");
        run_result r = serve(argument(), {.env = {{"VORLIX_FAULT", c.rule}}});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(pipe_contents(), "");
        EXPECT_EQ(std::string(bytes(), 6), c.copied ? std::string("hello\0", 6) : std::string(6, '\0'));
        EXPECT_EQ(state->item(), "hello");
        renew();
    }
}

TEST_F(TandrelByHand, TextBlockOfExactlyTheObjectSizeFitsAndOneMoreDoesNot)
{
    // An item without a terminator reads as if one followed it.
    state->set_item(std::string(fetch_object_size - 1, 'x'));
    run_result fits = serve(argument());
    ASSERT_EQ(fits.exit_code, 0);
    EXPECT_EQ(pipe_contents(), length_message(fetch_object_size));
    EXPECT_EQ(bytes()[0], 'x');
    EXPECT_EQ(bytes()[fetch_object_size - 2], 'x');
    EXPECT_EQ(bytes()[fetch_object_size - 1], '\0');
    renew();

    state->set_item(std::string(fetch_object_size, 'x'));
    run_result too_long = serve(argument());
    EXPECT_EQ(too_long.exit_code, 1);
    EXPECT_EQ(too_long.err, "");
    EXPECT_EQ(pipe_contents(), "");
    EXPECT_EQ(bytes()[0], '\0');
}

// vorlix passes down what it found the desktop serving: our owner, from the stored item that
// VORLIX_SERVED_ITEM names. tandrel takes that word only from its parent, for the item still
// stored, the selection and a desktop its own choice allows; then it reads the store without
// reaching the desktop at all. Here our owner's item stays stored while xclip owns CLIPBOARD,
// so every word that is not taken shows as xclip's text.
TEST_F(TandrelByHand, TheParentsWordOnTheDesktopHoldsOnlyFromItsParentAndForTheItemStored)
{
    if (!xvfb::available() || find_program("xclip").empty()) GTEST_SKIP() << "Xvfb or xclip is not installed";
    xvfb server;
    std::map<std::string, std::optional<std::string>> desktop = server.environment();
    desktop["VORLIX_CLIPBOARD"] = "x11";
    ASSERT_EQ(run({vorlix_path(), "-w"}, *state, {.input = "ours", .env = desktop}).exit_code, 0);
    ASSERT_EQ(run({"/bin/sh", "-c", "exec xclip -i -selection clipboard 2>/dev/null"}, *state,
                  {.input = "peer", .stdout_kind = stream_kind::null, .env = desktop})
                  .exit_code,
              0);
    ASSERT_TRUE(wait_until([&] {
        return run({find_program("xclip"), "-o", "-selection", "clipboard"}, *state, {.env = desktop}).out == "peer";
    }));
    ASSERT_EQ(state->item(), std::string("ours", 5));
    struct stat st;
    ASSERT_EQ(::stat((state->path() + "/clipboard/1").c_str(), &st), 0);
    auto word = [&](long long pid, char desktop_letter, char selection, unsigned long long ino) {
        char value[96];
        std::snprintf(value, sizeof value, "%llx:%c:%c:%llx:%llx", pid, desktop_letter, selection,
                      static_cast<unsigned long long>(st.st_dev), ino);
        return std::string(value);
    };
    const long long parent = getpid();
    const unsigned long long item = st.st_ino;

    struct word_case {
        const char* what;
        std::optional<std::string> value;
        const char* clipboard;
        bool display_alive;
        const char* text; // what the object holds, or nullptr for a failed run
    };
    const word_case cases[] = {
        {"no word", std::nullopt, "x11", true, "peer"},
        {"taken", word(parent, 'x', 'c', item), "x11", true, "ours"},
        {"taken under auto", word(parent, 'x', 'c', item), "auto", true, "ours"},
        {"taken: the desktop is not reached", word(parent, 'x', 'c', item), "x11", false, "ours"},
        {"from another process", word(1, 'x', 'c', item), "x11", true, "peer"},
        {"for another item", word(parent, 'x', 'c', item + 1), "x11", true, "peer"},
        {"another item, and no desktop to ask", word(parent, 'x', 'c', item + 1), "x11", false, nullptr},
        {"for PRIMARY", word(parent, 'x', 'p', item), "x11", true, "peer"},
        {"for Wayland", word(parent, 'w', 'c', item), "x11", true, "peer"},
        {"with something after it", word(parent, 'x', 'c', item) + ":0", "x11", true, "peer"},
        {"in capitals", word(parent, 'X', 'c', item), "x11", true, "peer"},
        {"empty", "", "x11", true, "peer"},
    };
    for (const word_case& c : cases) {
        SCOPED_TRACE(c.what);
        run_options options = {.env = desktop};
        options.env["VORLIX_CLIPBOARD"] = c.clipboard;
        options.env["VORLIX_SERVED_ITEM"] = c.value;
        if (!c.display_alive) options.env["DISPLAY"] = ":" + std::to_string(server.number() + 1000);
        run_result r = serve(argument(), options);
        if (c.text == nullptr) {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(pipe_contents(), "");
        } else {
            ASSERT_EQ(r.exit_code, 0) << r.err;
            std::string block = std::string(c.text) + '\0';
            EXPECT_EQ(pipe_contents(), length_message(static_cast<std::uint32_t>(block.size())));
            EXPECT_EQ(std::string(bytes(), block.size()), block);
        }
        EXPECT_EQ(r.err, "");
        // The same object for every case: a new one would take the stored item with it.
        std::memset(memory, 0, 8);
    }
    server.kill_now();
    EXPECT_TRUE(wait_until([&] { return owners_of(*state).empty(); }));
}

} // namespace
