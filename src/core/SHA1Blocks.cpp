/*
 * Runs SHA-1 compression on the x86 SHA instructions for one state or for two states at once, and
 * reports whether those instructions may be used. SHA1CompressBlocks picks the interleaved
 * two-state Compress when given exactly two states, and otherwise compresses each state alone.
 * Compress builds one message schedule per block and steps every state through all 80 rounds with
 * it. HasSHA1Instructions caches a CPUID probe; on other processors it reports false, and
 * compression does nothing.
 */
#include "core/SHA1Blocks.h"

#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define RAVIX_SHA1_X86 1
#endif

namespace ravix {

#ifdef RAVIX_SHA1_X86
namespace {

// Lets these functions use the SHA and SSE instructions on their own, so they must run only after
// HasSHA1Instructions is true.
#define RAVIX_SHA1_TARGET __attribute__((target("sha,ssse3,sse4.1")))

// Four rounds of each digest; the round function is an immediate operand.
template <int F, std::size_t N>
RAVIX_SHA1_TARGET inline void Step(__m128i (&abcd)[N], __m128i (&previous)[N], __m128i w) {
    // sha1nexte derives the e of the next four rounds from the abcd of one step back, which is why
    // previous trails abcd by one step.
    for (std::size_t k = 0; k < N; ++k) {
        const __m128i next = _mm_sha1nexte_epu32(previous[k], w);
        previous[k] = abcd[k];
        abcd[k] = _mm_sha1rnds4_epu32(abcd[k], next, F);
    }
}

// The rounds of N digests over one message schedule. A digest's a, b, c, d
// sit in one register (a in the top lane), its e in the top lane of another.
template <std::size_t N>
RAVIX_SHA1_TARGET void Compress(TSHA1State* const* states, const std::uint8_t* data, std::size_t blocks) {
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd[N];
    __m128i e[N];
    for (std::size_t k = 0; k < N; ++k) {
        const TSHA1State& h = *states[k];
        // _mm_set_epi32 puts its first argument in the top lane, so h[0] (a) lands in lane 3 as
        // the instructions expect.
        abcd[k] = _mm_set_epi32(static_cast<int>(h[0]), static_cast<int>(h[1]), static_cast<int>(h[2]),
                                static_cast<int>(h[3]));
        e[k] = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
    }
    for (; blocks > 0; --blocks, data += kSHA1BlockSize) {
        __m128i w[20];
        for (std::size_t i = 0; i < 4; ++i) {
            w[i] =
                _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byteSwap);
        }
        // Each of the 20 registers holds four schedule words, 80 in all, one per round, and each
        // is derived from the four registers before it.
        for (std::size_t i = 4; i < 20; ++i) {
            w[i] =
                _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(w[i - 4], w[i - 3]), w[i - 2]), w[i - 1]);
        }
        __m128i savedAbcd[N];
        __m128i savedE[N];
        __m128i previous[N];
        for (std::size_t k = 0; k < N; ++k) {
            savedAbcd[k] = abcd[k];
            savedE[k] = e[k];
            previous[k] = abcd[k];
            // The first four rounds have no earlier abcd to derive e from, so the saved e is added
            // to w[0] directly.
            abcd[k] = _mm_sha1rnds4_epu32(abcd[k], _mm_add_epi32(e[k], w[0]), 0);
        }
        for (std::size_t i = 1; i < 5; ++i) {
            Step<0>(abcd, previous, w[i]);
        }
        for (std::size_t i = 5; i < 10; ++i) {
            Step<1>(abcd, previous, w[i]);
        }
        for (std::size_t i = 10; i < 15; ++i) {
            Step<2>(abcd, previous, w[i]);
        }
        for (std::size_t i = 15; i < 20; ++i) {
            Step<3>(abcd, previous, w[i]);
        }
        // Derives e after round 80 and adds the block's starting values back in, which is the
        // SHA-1 feed-forward.
        for (std::size_t k = 0; k < N; ++k) {
            e[k] = _mm_sha1nexte_epu32(previous[k], savedE[k]);
            abcd[k] = _mm_add_epi32(abcd[k], savedAbcd[k]);
        }
    }
    for (std::size_t k = 0; k < N; ++k) {
        TSHA1State& h = *states[k];
        alignas(16) std::uint32_t lanes[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), abcd[k]);
        h[0] = lanes[3];
        h[1] = lanes[2];
        h[2] = lanes[1];
        h[3] = lanes[0];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), e[k]);
        h[4] = lanes[3];
    }
}

bool DetectSHA1Instructions() {
    unsigned int eax = 0;
    unsigned int ebx = 0;
    unsigned int ecx = 0;
    unsigned int edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool ssse3 = (ecx & bit_SSSE3) != 0;
    const bool sse41 = (ecx & bit_SSE4_1) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    return ssse3 && sse41 && (ebx & bit_SHA) != 0;
}

} // namespace

bool HasSHA1Instructions() {
    // Probed once, on the first call; setting the variable after that has no effect.
    static const bool has = std::getenv("RAVIX_NO_SHA_INSTRUCTIONS") == nullptr && DetectSHA1Instructions();
    return has;
}

void SHA1CompressBlocks(std::span<TSHA1State* const> states, const std::uint8_t* data, std::size_t blocks) {
    // Zero states compress nothing; one state or three and more go one by one.
    if (states.size() == 2) {
        Compress<2>(states.data(), data, blocks);
    } else {
        for (TSHA1State* const& state : states) {
            Compress<1>(&state, data, blocks);
        }
    }
}

#else

bool HasSHA1Instructions() {
    return false;
}

void SHA1CompressBlocks(std::span<TSHA1State* const> /*states*/, const std::uint8_t* /*data*/,
                        std::size_t /*blocks*/) {}

#endif

} // namespace ravix
