// The capture loop against a model of the input object: a reservation of 4096 x 2^k bytes
// whose uncommitted part is poisoned, so that any touch of it stops the run, and a reader that
// hands out the data in pieces of the data's choosing, as a pipe or a console would.
//
// Layout of an input, as FuzzedDataProvider takes it: from the end, k, whether input is
// redirected, whether the data is stretched and to what length (repeated, so that small inputs
// reach the large chunks and the end of the reservation), and how many of the leading bytes are
// the read script, one byte per read choosing its size; the rest is the data read.
#include "capture_rules.hpp"

#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int largest_k = 6; // a reservation of 256 KiB at most

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

// The reservation: committed pages are usable, the rest is poisoned until committed.
struct reservation {
    explicit reservation(std::size_t bytes)
        : size(bytes), base(static_cast<char*>(std::aligned_alloc(first_chunk_size, bytes)))
    {
        check(base != nullptr);
        // Committed memory reads as zeros on the real system; anything that relies on that
        // instead of writing its terminator shows here.
        std::memset(base, 0xA5, size);
        ASAN_POISON_MEMORY_REGION(base, size);
    }
    ~reservation()
    {
        ASAN_UNPOISON_MEMORY_REGION(base, size);
        std::free(base);
    }
    reservation(const reservation&) = delete;
    reservation& operator=(const reservation&) = delete;

    std::size_t size;
    char* base;
};

// How many chunks fit: chunk j ends at 4096 * (2^(j+1) - 1).
int chunks_that_fit(std::size_t reserved)
{
    int n = 0;
    while ((std::size_t{first_chunk_size} << (n + 1)) - first_chunk_size <= reserved) ++n;
    return n;
}

// A read of `asked` bytes returns asked >> (s & 7), less s >> 3, at least 1, for script byte s;
// once the script is used up, reads return all that was asked.
ULONG chosen_read_size(ULONG asked, const std::vector<std::uint8_t>& script, std::size_t* next)
{
    if (*next >= script.size()) return asked;
    std::uint8_t s = script[(*next)++];
    ULONG n = asked >> (s & 7);
    ULONG less = s >> 3;
    return n > less ? n - less : 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    const int k = provider.ConsumeIntegralInRange<int>(0, largest_k);
    const int redirected = provider.ConsumeBool() ? 1 : 0;
    const bool stretched = provider.ConsumeBool();
    const std::size_t reserved = std::size_t{first_chunk_size} << k;
    const std::size_t stretched_length = provider.ConsumeIntegralInRange<std::size_t>(0, reserved + 2 * first_chunk_size);
    const std::size_t script_length = provider.ConsumeIntegralInRange<std::size_t>(0, provider.remaining_bytes());
    const std::vector<std::uint8_t> script = provider.ConsumeBytes<std::uint8_t>(script_length);
    std::string stream = provider.ConsumeRemainingBytesAsString();
    if (stretched && !stream.empty()) {
        std::size_t have = stream.size();
        stream.resize(stretched_length);
        while (have < stretched_length) {
            std::size_t n = std::min(have, stretched_length - have);
            std::memcpy(stream.data() + have, stream.data(), n);
            have += n;
        }
    }

    reservation object(reserved);
    char* const base = object.base;
    std::size_t committed = 0;
    int commits = 0;
    bool refused = false;
    std::size_t delivered = 0;
    std::size_t next_script_byte = 0;
    bool input_over = false; // a read returned 0, or a console read returned the end mark

    auto read = [&](char* position, ULONG count) -> ULONG {
        check(!input_over && !refused);
        check(position == base + delivered);
        check(count >= 1 && delivered + count <= committed);
        // A file or a pipe is asked for the whole room of the chunk, a console for one byte.
        check(redirected ? count == committed - delivered : count == 1);
        std::size_t left = stream.size() - delivered;
        if (left == 0) {
            input_over = true;
            return 0;
        }
        std::size_t n = chosen_read_size(count, script, &next_script_byte);
        if (n > left) n = left;
        std::memcpy(position, stream.data() + delivered, n);
        delivered += n;
        if (!redirected && static_cast<unsigned char>(*position) == end_of_console_input) input_over = true;
        return static_cast<ULONG>(n);
    };
    auto commit = [&](char* position, ULONG chunk) -> bool {
        check(!refused);
        // Chunks are laid end to end, each twice the one before, each once the last is full.
        check(position == base + committed && delivered == committed);
        check(chunk == std::size_t{first_chunk_size} << commits);
        if (committed + chunk > reserved) {
            refused = true;
            return false;
        }
        ASAN_UNPOISON_MEMORY_REGION(position, chunk);
        committed += chunk;
        ++commits;
        return true;
    };

    ULONG length = 0;
    int end_mark = capture_loop(base, redirected, &length, read, commit);
    check(length == delivered);
    check(commits >= 1 && commits <= chunks_that_fit(reserved));

    if (refused) {
        // The program ends with its commit failure here; that happens only once every byte
        // that can be committed has been read.
        check(delivered == committed && commits == chunks_that_fit(reserved));
        return 0;
    }

    // The loop ended on the end of input or on a console's end mark, with a committed byte
    // left behind the data for the terminator.
    check(delivered < committed);
    bool marked = !redirected && delivered > 0 &&
                  static_cast<unsigned char>(stream[delivered - 1]) == end_of_console_input;
    check(end_mark == (marked ? 1 : 0));
    if (marked) {
        check(stream.find(static_cast<char>(end_of_console_input)) == delivered - 1);
    } else {
        check(input_over && delivered == stream.size());
        check(redirected || stream.find(static_cast<char>(end_of_console_input)) == std::string::npos);
    }

    std::size_t text = delivered - (end_mark ? 1 : 0);
    ULONG final_length = terminate_input(base, length, end_mark);
    check(std::memcmp(base, stream.data(), text) == 0);
    if (text == 0) {
        check(final_length == 0);
    } else if (stream[text - 1] == '\0') {
        check(final_length == text);
    } else {
        check(final_length == text + 1 && base[text] == '\0');
    }
    check(final_length <= committed);
    if (final_length > 0) check(base[final_length - 1] == '\0');
    return 0;
}
