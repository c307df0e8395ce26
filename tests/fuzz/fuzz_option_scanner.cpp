// The option parser meets whatever a user types. Runs it over argument vectors made from the
// data and holds it to the rules of the scan, written here a second time as plainly as they
// read: "-" opens an argument of option letters, the first argument that holds none ends the
// scan ("--" consumed), a letter outside the option string is one diagnostic line and '?'.
#include "runtime.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* option_string = "?acehprwx";
constexpr int most_arguments = 16; // argument 0 included

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

bool in_option_string(int c) { return c != 0 && std::strchr(option_string, c) != nullptr; }

std::string expected_diagnostic(unsigned char c)
{
    static const char hex[] = "0123456789abcdef";
    if (c >= 0x20 && c <= 0x7E) return std::string("Invalid option `-") + static_cast<char>(c) + "'\n";
    return std::string("Invalid option; character code=0x") + hex[c >> 4] + hex[c & 15] + "\n";
}

struct step {
    int result;
    std::string diagnostic;
    bool operator==(const step&) const = default;
};

struct scan {
    std::vector<step> steps;
    int end_index = -1; // optind once the scan has ended with -1
};

scan model(int argc, char* const argv[])
{
    scan s;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-' || arg[1] == '\0') {
            s.steps.push_back({-1, ""});
            s.end_index = i;
            return s;
        }
        if (std::strcmp(arg, "--") == 0) {
            s.steps.push_back({-1, ""});
            s.end_index = i + 1;
            return s;
        }
        for (const char* p = arg + 1; *p; ++p) {
            auto c = static_cast<unsigned char>(*p);
            if (!in_option_string(c)) {
                s.steps.push_back({'?', expected_diagnostic(c)});
                return s;
            }
            s.steps.push_back({c, ""});
            if (c == '?') return s;
        }
    }
    s.steps.push_back({-1, ""});
    s.end_index = argc;
    return s;
}

// Diagnostics land here instead of on standard error, which stays libFuzzer's and the
// sanitizers'. glibc's stderr is an ordinary variable, and libFuzzer took its own copy of it
// before any input ran.
FILE* diagnostics;
char diagnostics_buffer[256];

scan run_parser(int argc, char* const argv[], std::size_t letters)
{
    scan s;
    crt::optind = 0;
    for (std::size_t calls = 0;; ++calls) {
        // Every call but the last takes at least one letter.
        check(calls <= letters);
        std::rewind(diagnostics);
        FILE* saved = stderr;
        stderr = diagnostics;
        int c = crt::getopt(argc, argv, option_string);
        stderr = saved;
        std::fflush(diagnostics);
        long written = std::ftell(diagnostics);
        check(written >= 0 && written < static_cast<long>(sizeof diagnostics_buffer));
        s.steps.push_back({c, std::string(diagnostics_buffer, static_cast<std::size_t>(written))});
        check(crt::optind >= 1 && crt::optind <= argc);
        check(c == -1 || c == '?' || in_option_string(c));
        if (c == -1) s.end_index = crt::optind;
        if (c == -1 || c == '?') return s;
    }
}

// Every byte, every buffer size: the whole line when it fits, else its start, always ended.
void check_format_invalid_option()
{
    for (int c = 0; c < 256; ++c) {
        std::string line = expected_diagnostic(static_cast<unsigned char>(c));
        for (unsigned long size = 1; size <= line.size() + 2; ++size) {
            auto buffer = std::make_unique<char[]>(size);
            int n = crt::format_invalid_option(buffer.get(), size, static_cast<unsigned char>(c));
            std::size_t expected = line.size() < size ? line.size() : size - 1;
            check(n == static_cast<int>(expected));
            check(std::memcmp(buffer.get(), line.data(), expected) == 0 && buffer[expected] == '\0');
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    diagnostics = fmemopen(diagnostics_buffer, sizeof diagnostics_buffer, "w");
    if (diagnostics == nullptr) std::abort();
    check_format_invalid_option();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Each argument is a NUL-ended piece of the data (the last may end with the data) in an
    // allocation of its own exact size, so reading past one is caught.
    std::vector<std::unique_ptr<char[]>> arguments;
    auto add = [&](const char* bytes, std::size_t length) {
        auto arg = std::make_unique<char[]>(length + 1);
        std::memcpy(arg.get(), bytes, length);
        arg[length] = '\0';
        arguments.push_back(std::move(arg));
    };
    add("vorlix", 6);
    std::size_t letters = 0;
    const char* text = reinterpret_cast<const char*>(data);
    for (std::size_t start = 0; start < size && arguments.size() < most_arguments;) {
        const void* nul = std::memchr(text + start, '\0', size - start);
        std::size_t end = nul ? static_cast<const char*>(nul) - text : size;
        add(text + start, end - start);
        letters += end - start;
        start = end + 1;
    }
    int argc = static_cast<int>(arguments.size());
    auto argv = std::make_unique<char*[]>(argc + 1);
    for (int i = 0; i < argc; ++i) argv[i] = arguments[i].get();
    argv[argc] = nullptr;

    scan expected = model(argc, argv.get());
    scan first = run_parser(argc, argv.get(), letters);
    check(first.steps == expected.steps && first.end_index == expected.end_index);
    // Setting optind to 0 starts again from scratch, also after a scan that stopped inside an
    // argument.
    scan again = run_parser(argc, argv.get(), letters);
    check(again.steps == expected.steps && again.end_index == expected.end_index);
    return 0;
}
