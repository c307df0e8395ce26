// The texts every clipboard test carries through a desktop, one table for all of them: the short
// one, line ends that a careless peer would turn, a NUL that a C string would end at, and sizes
// that need a transfer in pieces.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace test_support {

// size bytes of printable text, distinct for every seed, with CR LF line ends every 80 bytes.
inline std::string text_of(std::size_t size, unsigned seed = 1)
{
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('!' + (i * 7 + seed) % 90);
    for (std::size_t i = 78; i + 1 < size; i += 80) {
        s[i] = '\r';
        s[i + 1] = '\n';
    }
    return s;
}

struct text_case {
    const char* name;
    std::string bytes;
    bool has_nul() const { return bytes.find('\0') != std::string::npos; }
    // What a read that ends at the first NUL gives back.
    std::string read_back() const { return bytes.substr(0, bytes.find('\0')); }
};

// The table, its texts no longer than largest: 13 bytes, CR LF, a NUL, 1 MiB, 2 MiB with a NUL
// past its first MiB, 60 MiB. The 60 MiB text is made once per process, however often the table
// is asked for.
inline std::vector<text_case> texts(std::size_t largest = std::size_t(60) << 20)
{
    std::vector<text_case> table = {
        {"13 bytes", "Hello, world!"},
        {"CR LF", "one\r\ntwo\r\n\r\nthree\r\n"},
        {"a NUL", std::string("before\0after", 12)},
    };
    if (largest >= (std::size_t(1) << 20)) table.push_back({"1 MiB", text_of(std::size_t(1) << 20, 3)});
    if (largest >= (std::size_t(2) << 20)) {
        // Long past the NUL: a reader that goes on to the end must still stop the text there.
        std::string cut = text_of(std::size_t(2) << 20, 4);
        cut[(std::size_t(1) << 20) + 5] = '\0';
        table.push_back({"a NUL past 1 MiB", cut});
    }
    if (largest >= (std::size_t(60) << 20)) {
        static const std::string sixty = text_of(std::size_t(60) << 20, 5);
        table.push_back({"60 MiB", sixty});
    }
    return table;
}

} // namespace test_support
