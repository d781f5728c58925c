// The pixel expansion with SSSE3 byte shuffles, 16 pixels at a time (see screen_convert.h): the three
// channels looked up in nibble order, then each output vector shuffled together from them. Its functions are
// compiled for SSSE3 (the target attribute, wherever the file is built); the library calls them only when the
// processor has SSSE3. Written out without loops, so that the constants can stay in registers.
#include <tmmintrin.h>

#include "data/screen_convert.h"

namespace quorvin {
namespace {

[[gnu::target("ssse3")]] __m128i Load(const shuffle::Vector& v) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(v.bytes));
}

// Output vector t: its bytes of each channel, picked from that channel's vector.
[[gnu::target("ssse3")]] __m128i Interleave(__m128i blue, __m128i green, __m128i red,
                                            const shuffle::Vector (&picks)[3]) {
  return _mm_or_si128(
      _mm_or_si128(_mm_shuffle_epi8(blue, Load(picks[0])), _mm_shuffle_epi8(green, Load(picks[1]))),
      _mm_shuffle_epi8(red, Load(picks[2])));
}

}  // namespace

[[gnu::target("ssse3")]] void ScreenPixelsBySsse3(const uint8_t* raw, uint8_t* pixels) {
  using namespace shuffle;
  const __m128i low_nibbles = _mm_set1_epi8(0x0F);
  const __m128i palette_blue = Load(kPaletteBlue);
  const __m128i palette_green = Load(kPaletteGreen);
  const __m128i palette_red = Load(kPaletteRed);

  const uint8_t* const end = raw + kScreenPixels / 2;
  for (; raw != end; raw += kGroupRawBytes, pixels += kGroupFileBytes) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(raw));
    const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibbles);
    const __m128i nibbles = _mm_unpacklo_epi8(high, _mm_and_si128(bytes, low_nibbles));
    const __m128i blue = _mm_shuffle_epi8(palette_blue, nibbles);
    const __m128i green = _mm_shuffle_epi8(palette_green, nibbles);
    const __m128i red = _mm_shuffle_epi8(palette_red, nibbles);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels), Interleave(blue, green, red, kPicks[0]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + 16), Interleave(blue, green, red, kPicks[1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + 32), Interleave(blue, green, red, kPicks[2]));
  }
}

}  // namespace quorvin
