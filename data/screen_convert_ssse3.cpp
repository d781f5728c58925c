// The pixel expansion with SSSE3 byte shuffles, 16 pixels at a time (see screen_convert.h). Built with
// -mssse3; called only when the processor has SSSE3. Written out without loops over channels or vectors, so
// that every constant stays in a register.
#include <tmmintrin.h>

#include "data/screen_convert.h"

namespace quorvin {
namespace {

__m128i Load(const shuffle::Vector& v) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(v.bytes));
}

// Output vector t: each channel at its own positions.
__m128i Interleave(__m128i blue, __m128i green, __m128i red, const shuffle::Vector (&positions)[3]) {
  return _mm_or_si128(
      _mm_or_si128(_mm_and_si128(blue, Load(positions[0])), _mm_and_si128(green, Load(positions[1]))),
      _mm_and_si128(red, Load(positions[2])));
}

}  // namespace

void ScreenPixelsBySsse3(const uint8_t* raw, uint8_t* pixels) {
  using namespace shuffle;
  const __m128i low_nibbles = _mm_set1_epi8(0x0F);
  const __m128i palette_blue = Load(kPaletteBlue);
  const __m128i palette_green = Load(kPaletteGreen);
  const __m128i palette_red = Load(kPaletteRed);
  const __m128i order_blue = Load(kOrderBlue);
  const __m128i order_green = Load(kOrderGreen);
  const __m128i order_red = Load(kOrderRed);

  const uint8_t* const end = raw + kScreenPixels / 2;
  for (; raw != end; raw += kGroupRawBytes, pixels += kGroupFileBytes) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(raw));
    const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibbles);
    const __m128i nibbles = _mm_unpacklo_epi8(high, _mm_and_si128(bytes, low_nibbles));
    const __m128i blue = _mm_shuffle_epi8(palette_blue, _mm_shuffle_epi8(nibbles, order_blue));
    const __m128i green = _mm_shuffle_epi8(palette_green, _mm_shuffle_epi8(nibbles, order_green));
    const __m128i red = _mm_shuffle_epi8(palette_red, _mm_shuffle_epi8(nibbles, order_red));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels), Interleave(blue, green, red, kPositions[0]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + 16), Interleave(blue, green, red, kPositions[1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + 32), Interleave(blue, green, red, kPositions[2]));
  }
}

}  // namespace quorvin
