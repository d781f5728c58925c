// The pixel expansion with SSSE3 byte shuffles, 16 pixels at a time (see screen_convert.h). Built with
// -mssse3; called only when the processor has SSSE3.
#include <tmmintrin.h>

#include "data/screen_convert.h"

namespace quorvin {

void ScreenPixelsBySsse3(const uint8_t* raw, uint8_t* pixels) {
  using namespace shuffle;
  auto load = [](const Vector& v) { return _mm_load_si128(reinterpret_cast<const __m128i*>(v.bytes)); };
  const __m128i low_nibbles = _mm_set1_epi8(0x0F);
  const __m128i palette[3] = {load(kPaletteBlue), load(kPaletteGreen), load(kPaletteRed)};
  const __m128i order[3] = {load(kOrderBlue), load(kOrderGreen), load(kOrderRed)};
  __m128i positions[3][3];
  for (int t = 0; t < 3; ++t)
    for (int c = 0; c < 3; ++c) positions[t][c] = load(kPositions[t][c]);

  const uint8_t* const end = raw + kScreenPixels / 2;
  for (; raw != end; raw += kGroupRawBytes, pixels += kGroupFileBytes) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(raw));
    const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibbles);
    const __m128i nibbles = _mm_unpacklo_epi8(high, _mm_and_si128(bytes, low_nibbles));
    __m128i channel[3];
    for (int c = 0; c < 3; ++c)
      channel[c] = _mm_shuffle_epi8(palette[c], _mm_shuffle_epi8(nibbles, order[c]));
    for (int t = 0; t < 3; ++t) {
      const __m128i out = _mm_or_si128(_mm_or_si128(_mm_and_si128(channel[0], positions[t][0]),
                                                    _mm_and_si128(channel[1], positions[t][1])),
                                       _mm_and_si128(channel[2], positions[t][2]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + 16 * t), out);
    }
  }
}

}  // namespace quorvin
