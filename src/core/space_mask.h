// Where the spaces (or other bytes) are in 64 bytes of a day text, as a bit
// mask.
//
// The row reader finds the end of every token from these masks, so that the
// start of the next token is known before the number ahead of it is parsed;
// the day count finds its tokens and the bytes of null markers by them.
// Bit i of the result is set when p[i] is a space (the byte asked for); all
// 64 bytes must be readable. Nothing here allocates or throws.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define PRECURO_SSE2_SPACES 1
#endif

namespace precuro::packed {

// Bit i set where (p[i] | fold) == byte: `fold` 0x20 takes a letter in
// either case. Eight bytes at a time in plain integers, for any machine.
inline std::uint64_t byte_mask_portable(const char* p, char byte, unsigned char fold = 0) noexcept {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
  const std::uint64_t wanted = kEveryByte * static_cast<unsigned char>(byte);
  const std::uint64_t folded = kEveryByte * fold;
  std::uint64_t mask = 0;
  for (int word = 0; word < 8; ++word) {
    std::uint64_t w;
    std::memcpy(&w, p + 8 * word, sizeof w);
    const std::uint64_t x = (w | folded) ^ wanted;  // the byte is now a zero byte
    // High bit of each byte set where the byte is zero; no carry crosses a
    // byte, so every byte is told apart exactly.
    const std::uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
    // Gather the eight high bits, byte 0 first, into the low eight bits.
    const std::uint64_t bits = ((zero >> 7) * 0x0102040810204080ULL) >> 56;
    mask |= bits << (8 * word);
  }
  return mask;
}

inline std::uint64_t byte_mask(const char* p, char byte, unsigned char fold = 0) noexcept {
#if defined(PRECURO_SSE2_SPACES)
  const __m128i wanted = _mm_set1_epi8(byte);
  const __m128i folded = _mm_set1_epi8(static_cast<char>(fold));
  auto part = [&](int i) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    return static_cast<std::uint64_t>(
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(bytes, folded), wanted))));
  };
  return part(0) | part(1) << 16 | part(2) << 32 | part(3) << 48;
#else
  return byte_mask_portable(p, byte, fold);
#endif
}

inline std::uint64_t space_mask_portable(const char* p) noexcept { return byte_mask_portable(p, ' '); }
inline std::uint64_t space_mask(const char* p) noexcept { return byte_mask(p, ' '); }

}  // namespace precuro::packed
