// The pixel expansion with AVX2 byte shuffles, 32 pixels at a time: two groups of 16 (see screen_convert.h),
// one in each 128-bit lane, whose six 16-byte output vectors are put in file order for three 32-byte stores.
// Built with -mavx2; called only when the processor has AVX2.
#include <immintrin.h>

#include "data/screen_convert.h"

namespace quorvin {

void ScreenPixelsByAvx2(const uint8_t* raw, uint8_t* pixels) {
  using namespace shuffle;
  auto load = [](const Vector& v) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(v.bytes)));
  };
  const __m256i low_nibbles = _mm256_set1_epi16(0x0F);
  const __m256i palette[3] = {load(kPaletteBlue), load(kPaletteGreen), load(kPaletteRed)};
  const __m256i order[3] = {load(kOrderBlue), load(kOrderGreen), load(kOrderRed)};
  // Output vector t takes green where positions[t][1] is set and red where positions[t][2] is, else blue.
  __m256i green[3];
  __m256i red[3];
  for (int t = 0; t < 3; ++t) {
    green[t] = load(kPositions[t][1]);
    red[t] = load(kPositions[t][2]);
  }

  const uint8_t* const end = raw + kScreenPixels / 2;
  for (; raw != end; raw += 2 * kGroupRawBytes, pixels += 2 * kGroupFileBytes) {
    // Each raw byte widened to a 16-bit word: lane 0 holds bytes 0-7, lane 1 bytes 8-15; then the high
    // nibble into the word's low byte and the low nibble into its high byte.
    const __m256i words = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(raw)));
    const __m256i nibbles = _mm256_or_si256(_mm256_srli_epi16(words, 4),
                                            _mm256_slli_epi16(_mm256_and_si256(words, low_nibbles), 8));
    __m256i channel[3];
    for (int c = 0; c < 3; ++c)
      channel[c] = _mm256_shuffle_epi8(palette[c], _mm256_shuffle_epi8(nibbles, order[c]));
    __m256i out[3];
    for (int t = 0; t < 3; ++t)
      out[t] = _mm256_blendv_epi8(_mm256_blendv_epi8(channel[0], channel[1], green[t]), channel[2], red[t]);
    // Lane 0 holds the first group's vectors, lane 1 the second's: file order is 0.0 0.1 | 0.2 1.0 | 1.1 1.2.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels), _mm256_permute2x128_si256(out[0], out[1], 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels + 32),
                        _mm256_permute2x128_si256(out[2], out[0], 0x30));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels + 64),
                        _mm256_permute2x128_si256(out[1], out[2], 0x31));
  }
}

}  // namespace quorvin
