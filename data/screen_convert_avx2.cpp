// The pixel expansion with AVX2 byte shuffles, 32 pixels at a time: two groups of 16 (see screen_convert.h),
// one in each 128-bit lane, whose six 16-byte output vectors are put in file order for three 32-byte stores.
// Its functions are compiled for AVX2 (the target attribute, wherever the file is built); the library calls
// them only when the processor has AVX2. Written out without loops over channels or vectors, so that every
// constant stays in a register.
#include <immintrin.h>

#include "data/screen_convert.h"

namespace quorvin {
namespace {

[[gnu::target("avx2")]] __m256i Broadcast(const shuffle::Vector& v) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(v.bytes)));
}

}  // namespace

[[gnu::target("avx2")]] void ScreenPixelsByAvx2(const uint8_t* raw, uint8_t* pixels) {
  using namespace shuffle;
  const __m256i low_nibbles = _mm256_set1_epi16(0x0F);
  const __m256i palette_blue = Broadcast(kPaletteBlue);
  const __m256i palette_green = Broadcast(kPaletteGreen);
  const __m256i palette_red = Broadcast(kPaletteRed);
  const __m256i order_blue = Broadcast(kOrderBlue);
  const __m256i order_green = Broadcast(kOrderGreen);
  const __m256i order_red = Broadcast(kOrderRed);
  // Output vector t takes green where green_t is set and red where red_t is, blue elsewhere.
  const __m256i green_0 = Broadcast(kPositions[0][1]);
  const __m256i green_1 = Broadcast(kPositions[1][1]);
  const __m256i green_2 = Broadcast(kPositions[2][1]);
  const __m256i red_0 = Broadcast(kPositions[0][2]);
  const __m256i red_1 = Broadcast(kPositions[1][2]);
  const __m256i red_2 = Broadcast(kPositions[2][2]);

  const uint8_t* const end = raw + kScreenPixels / 2;
  for (; raw != end; raw += 2 * kGroupRawBytes, pixels += 2 * kGroupFileBytes) {
    // Each raw byte widened to a 16-bit word (lane 0 bytes 0-7, lane 1 bytes 8-15), then the high nibble into
    // the word's low byte and the low nibble into its high byte.
    const __m256i words = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(raw)));
    const __m256i nibbles = _mm256_or_si256(_mm256_srli_epi16(words, 4),
                                            _mm256_slli_epi16(_mm256_and_si256(words, low_nibbles), 8));
    const __m256i blue = _mm256_shuffle_epi8(palette_blue, _mm256_shuffle_epi8(nibbles, order_blue));
    const __m256i green = _mm256_shuffle_epi8(palette_green, _mm256_shuffle_epi8(nibbles, order_green));
    const __m256i red = _mm256_shuffle_epi8(palette_red, _mm256_shuffle_epi8(nibbles, order_red));
    const __m256i out_0 = _mm256_blendv_epi8(_mm256_blendv_epi8(blue, green, green_0), red, red_0);
    const __m256i out_1 = _mm256_blendv_epi8(_mm256_blendv_epi8(blue, green, green_1), red, red_1);
    const __m256i out_2 = _mm256_blendv_epi8(_mm256_blendv_epi8(blue, green, green_2), red, red_2);
    // Lane 0 holds the first group's vectors, lane 1 the second's: file order is 0.0 0.1 | 0.2 1.0 | 1.1 1.2.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels), _mm256_permute2x128_si256(out_0, out_1, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels + 32),
                        _mm256_permute2x128_si256(out_2, out_0, 0x30));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels + 64),
                        _mm256_permute2x128_si256(out_1, out_2, 0x31));
  }
}

}  // namespace quorvin
