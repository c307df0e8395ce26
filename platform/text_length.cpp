// Where a text ends: the strlen of the programs built against musl, and the bounded search for
// a text's first NUL that the platform makes before handing a large text on. musl's own go a
// word at a time: on a 64 MiB text its strlen takes 2.5 ms and its memchr 3.5 ms, against 1.5
// ms for these, which look at 64 bytes per step. SSE2 is in every x86-64 CPU, so no check is
// needed; elsewhere the C library's stay.
#include "platform_internal.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>

// These read whole aligned blocks around the text, as the C library's own do: a block that holds
// a byte of the text lies in a page that holds one, but may reach past the object, which the
// address sanitizer would take for an overflow.
#define READS_WHOLE_BLOCKS __attribute__((no_sanitize_address))

namespace {
READS_WHOLE_BLOCKS unsigned zeros_at(const char* at)
{
    const __m128i zero = _mm_setzero_si128();
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(at)), zero)));
}

// Whether the aligned 64 bytes at p hold a zero byte.
READS_WHOLE_BLOCKS bool zero_among_64(const char* p)
{
    const auto* block = reinterpret_cast<const __m128i*>(p);
    __m128i least = _mm_min_epu8(_mm_min_epu8(_mm_load_si128(block), _mm_load_si128(block + 1)),
                                 _mm_min_epu8(_mm_load_si128(block + 2), _mm_load_si128(block + 3)));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(least, _mm_setzero_si128())) != 0;
}

// Looks for the first NUL from s, reading no further than end (nullptr: no bound) except within
// an aligned 16 or 64-byte block that holds a byte before it. Such a block lies in a page that
// the text has a byte in, so no read reaches a page the text does not. The offset of the NUL,
// or the text's length when there is none before end.
READS_WHOLE_BLOCKS std::size_t first_nul(const char* s, const char* end)
{
    const char* p = reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(s) & ~std::uintptr_t{15});
    unsigned found = zeros_at(p) >> static_cast<unsigned>(s - p);
    if (found != 0) return static_cast<std::size_t>(__builtin_ctz(found));
    for (p += 16;; p += 16) {
        if (end != nullptr && p >= end) return static_cast<std::size_t>(end - s);
        // Whole 64-byte blocks from the first boundary on, while they lie before end.
        if ((reinterpret_cast<std::uintptr_t>(p) & 63) == 0)
            while ((end == nullptr || end - p >= 64) && !zero_among_64(p)) p += 64;
        if (end != nullptr && p >= end) return static_cast<std::size_t>(end - s);
        found = zeros_at(p);
        if (found != 0) return static_cast<std::size_t>(p - s) + static_cast<std::size_t>(__builtin_ctz(found));
    }
}
} // namespace

std::size_t plat_sse2_strlen(const char* s) { return first_nul(s, nullptr); }

std::size_t plat_text_length(const char* text, std::size_t most)
{
    if (most == 0) return 0;
    std::size_t length = first_nul(text, text + most);
    return length < most ? length : most;
}

#if defined(VORLIX_OWN_STRLEN)
extern "C" std::size_t strlen(const char* s) { return plat_sse2_strlen(s); }
#endif
#else
std::size_t plat_text_length(const char* text, std::size_t most)
{
    const void* nul = std::memchr(text, '\0', most);
    return nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - text) : most;
}
#endif
