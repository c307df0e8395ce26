// strlen for the programs built against musl, whose own goes a word at a time: tandrel measures
// every text it serves with it, and a text may be 64 MiB (6.6 ms there, 4 ms here). SSE2 is in
// every x86-64 CPU, so no check is needed; elsewhere musl's stays.
#include "platform_internal.hpp"

#if defined(__x86_64__)
#include <emmintrin.h>

std::size_t plat_sse2_strlen(const char* s)
{
    // Aligned 16-byte loads never reach into a page the string does not.
    const char* p = reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(s) & ~std::uintptr_t{15});
    const __m128i zero = _mm_setzero_si128();
    auto zeros_at = [&](const char* at) {
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(at)), zero)));
    };
    unsigned found = zeros_at(p) >> static_cast<unsigned>(s - p);
    if (found != 0) return static_cast<std::size_t>(__builtin_ctz(found));
    for (;;) {
        p += 16;
        found = zeros_at(p);
        if (found != 0) return static_cast<std::size_t>(p - s) + static_cast<std::size_t>(__builtin_ctz(found));
    }
}

#if defined(VORLIX_OWN_STRLEN)
extern "C" std::size_t strlen(const char* s) { return plat_sse2_strlen(s); }
#endif
#endif
