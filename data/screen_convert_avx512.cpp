// The pixel expansion with AVX-512 VBMI byte permutes, 128 pixels at a time (see screen_convert.h): per
// 64-byte output vector one permute gathers each byte's nibble from the raw bytes' high and low nibbles, and
// one more looks it up in the palette's three channels. Its function is compiled for AVX-512 F, BW and VBMI
// (the target attribute, wherever the file is built); the library calls it only when the processor has them.
#include <immintrin.h>

#include "data/screen_convert.h"

#define QUORVIN_AVX512 gnu::target("avx512f,avx512bw,avx512vbmi")

namespace quorvin {
namespace {

[[QUORVIN_AVX512]] __m512i Load(const shuffle::WideVector& v) {
  return _mm512_loadu_si512(v.bytes);
}

// One output vector: each byte's nibble picked from the high and low nibbles, its channel's part of the
// palette added, looked up.
[[QUORVIN_AVX512, gnu::always_inline]] inline void Put(uint8_t* out, __m512i high, __m512i low, __m512i picks,
                                                       __m512i offsets, __m512i palette) {
  const __m512i entry = _mm512_or_si512(_mm512_permutex2var_epi8(high, picks, low), offsets);
  // The two-table permute, whose second table no index reaches: the one-table form's intrinsic trips GCC
  // 12's uninitialised-value warning.
  _mm512_storeu_si512(out, _mm512_permutex2var_epi8(palette, entry, palette));
}

}  // namespace

[[QUORVIN_AVX512]] void ScreenPixelsByAvx512Vbmi(const uint8_t* raw, uint8_t* pixels) {
  using namespace shuffle;
  const __m512i low_nibbles = _mm512_set1_epi8(0x0F);
  const __m512i palette = Load(kWidePalette);
  const __m512i picks_0 = Load(kWidePicks[0]);
  const __m512i picks_1 = Load(kWidePicks[1]);
  const __m512i picks_2 = Load(kWidePicks[2]);
  const __m512i picks_3 = Load(kWidePicks[3]);
  const __m512i picks_4 = Load(kWidePicks[4]);
  const __m512i picks_5 = Load(kWidePicks[5]);
  const __m512i offsets_0 = Load(kWideOffsets[0]);
  const __m512i offsets_1 = Load(kWideOffsets[1]);
  const __m512i offsets_2 = Load(kWideOffsets[2]);

  const uint8_t* const end = raw + kScreenPixels / 2;
  for (; raw != end; raw += kWidePixels / 2, pixels += 3 * kWidePixels) {
    const __m512i bytes = _mm512_loadu_si512(raw);
    const __m512i high = _mm512_and_si512(_mm512_srli_epi16(bytes, 4), low_nibbles);
    const __m512i low = _mm512_and_si512(bytes, low_nibbles);
    Put(pixels, high, low, picks_0, offsets_0, palette);
    Put(pixels + 64, high, low, picks_1, offsets_1, palette);
    Put(pixels + 128, high, low, picks_2, offsets_2, palette);
    Put(pixels + 192, high, low, picks_3, offsets_0, palette);
    Put(pixels + 256, high, low, picks_4, offsets_1, palette);
    Put(pixels + 320, high, low, picks_5, offsets_2, palette);
  }
}

}  // namespace quorvin
