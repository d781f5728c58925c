// The pixel expansion of the screen capture in its four forms, byte for byte the same: the portable
// 256-entry table, and three SIMD forms that look the palette up with byte shuffles
// (screen_convert_ssse3.cpp, screen_convert_avx2.cpp and screen_convert_avx512.cpp, whose functions carry
// their instruction set as a target attribute, so that the rest of the library, the Windows DLL's SSE2
// baseline included, assumes none of them). The table and the run-time choice between the four are in
// screen_capture.cpp.
//
// The SSSE3 and AVX2 forms work on groups of 16 pixels (8 raw bytes, 48 file bytes):
// clang-format off
//   nibbles     v[2j] = raw byte j >> 4, v[2j + 1] = raw byte j & 0x0F (j = 0..7); pixel p of the group sits
//               at v[p ^ 2], since pair i puts byte 2i+1's nibbles before byte 2i's
//   output      vector t (file bytes 16t to 16t + 15) holds at position q channel (16t + q) mod 3
//               (blue, green, red) of pixel (16t + q) / 3
// and fill the output vectors in one of two ways, whichever is faster with the instruction set:
//   AVX2        per channel c one vector C[q] = palette[nibble of the pixel p with 3p + c = q (mod 16)][c]
//               (a shuffle of v, then a lookup); since each position q needs exactly that pixel of channel c
//               in whichever output vector takes channel c there, each output vector is a blend of the three
//   SSSE3       per channel one lookup of v, so that channel c of pixel p sits at p ^ 2; each output vector
//               is three shuffles of those (the other bytes zeroed) put together
// The AVX-512 VBMI form (screen_convert_avx512.cpp) works on 128 pixels (64 raw bytes, 384 file bytes, six
// 64-byte vectors) and needs no groups: byte permutes reach across the whole vector.
//   nibbles     H = every raw byte's high nibble, L = its low nibble
//   output      vector t, position q is file byte o = 64t + q: channel c = o mod 3 of pixel k = o / 3, whose
//               nibble is in raw byte 2(k / 4) + 1 for k mod 4 < 2 and 2(k / 4) otherwise, high for even k;
//               one two-table permute of H and L picks it, 16c is added, one permute of the palette's three
//               channels (48 bytes) looks it up
// clang-format on
// This header holds only data and compile-time code.
#pragma once

#include <array>
#include <cstdint>

namespace quorvin {

inline constexpr uint32_t kScreenPixels = 76800;

// Blue, green, red. Entries 14 and 15 are black like entry 0.
inline constexpr std::array<std::array<uint8_t, 3>, 16> kScreenPalette = {{
    {0x00, 0x00, 0x00},
    {0x21, 0x21, 0x21},
    {0x42, 0x42, 0x42},
    {0x00, 0xFF, 0xFF},
    {0x00, 0x84, 0xFF},
    {0x00, 0xFF, 0x00},
    {0xFF, 0xFF, 0x00},
    {0xBD, 0x84, 0x5A},
    {0xFF, 0x00, 0x84},
    {0xFF, 0xFF, 0xFF},
    {0x00, 0x00, 0xFF},
    {0xA5, 0xA5, 0xA5},
    {0x5A, 0x6B, 0x5A},
    {0x7B, 0xBD, 0x8C},
    {0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00},
}};

namespace shuffle {

inline constexpr int kGroupPixels = 16;
inline constexpr int kGroupRawBytes = 8;
inline constexpr int kGroupFileBytes = 48;

struct Vector {
  alignas(16) uint8_t bytes[16];
};

// Channel c of every palette entry, as a lookup vector.
consteval Vector PaletteChannel(int c) {
  Vector v{};
  for (int n = 0; n < 16; ++n) v.bytes[n] = kScreenPalette[n][c];
  return v;
}

// For the AVX2 form: picks from the nibble vector, for each position q, the pixel whose channel c lands at q.
consteval Vector ChannelOrder(int c) {
  Vector v{};
  for (int q = 0; q < 16; ++q) {
    const int pixel = ((q - c + 16) * 11) % 16;  // 11 = 1/3 (mod 16)
    v.bytes[q] = static_cast<uint8_t>(pixel ^ 2);
  }
  return v;
}

// For the AVX2 form: 0xFF at the positions of output vector t that take channel c, 0 elsewhere.
consteval Vector ChannelPositions(int t, int c) {
  Vector v{};
  for (int q = 0; q < 16; ++q) v.bytes[q] = (16 * t + q) % 3 == c ? 0xFF : 0x00;
  return v;
}

// For the SSSE3 form: picks from channel vector c looked up in nibble order (pixel p at position p ^ 2) the
// bytes of output vector t that are channel c, and zero (0x80) elsewhere.
consteval Vector ChannelPicks(int t, int c) {
  Vector v{};
  for (int q = 0; q < 16; ++q) {
    const int k = 16 * t + q;
    v.bytes[q] = k % 3 == c ? static_cast<uint8_t>((k / 3) ^ 2) : 0x80;
  }
  return v;
}

inline constexpr Vector kPaletteBlue = PaletteChannel(0);
inline constexpr Vector kPaletteGreen = PaletteChannel(1);
inline constexpr Vector kPaletteRed = PaletteChannel(2);
inline constexpr Vector kOrderBlue = ChannelOrder(0);
inline constexpr Vector kOrderGreen = ChannelOrder(1);
inline constexpr Vector kOrderRed = ChannelOrder(2);
inline constexpr Vector kPositions[3][3] = {
    {ChannelPositions(0, 0), ChannelPositions(0, 1), ChannelPositions(0, 2)},
    {ChannelPositions(1, 0), ChannelPositions(1, 1), ChannelPositions(1, 2)},
    {ChannelPositions(2, 0), ChannelPositions(2, 1), ChannelPositions(2, 2)},
};

inline constexpr Vector kPicks[3][3] = {
    {ChannelPicks(0, 0), ChannelPicks(0, 1), ChannelPicks(0, 2)},
    {ChannelPicks(1, 0), ChannelPicks(1, 1), ChannelPicks(1, 2)},
    {ChannelPicks(2, 0), ChannelPicks(2, 1), ChannelPicks(2, 2)},
};

// For the AVX-512 VBMI form: 64-byte vectors.
struct WideVector {
  alignas(64) uint8_t bytes[64];
};

// Output vector t: where each file byte's nibble is, as an index into H (0-63) followed by L (64-127).
consteval WideVector NibblePicks(int t) {
  WideVector v{};
  for (int q = 0; q < 64; ++q) {
    const int pixel = (64 * t + q) / 3;
    const int raw_byte = 2 * (pixel / 4) + (pixel % 4 < 2 ? 1 : 0);
    v.bytes[q] = static_cast<uint8_t>(pixel % 2 == 0 ? raw_byte : 64 + raw_byte);
  }
  return v;
}

// Output vector t: 16 times the channel of each file byte, the palette table's part for that channel (the
// same for t and t + 3, since 3 * 64 file bytes are whole pixels).
consteval WideVector ChannelOffsets(int t) {
  WideVector v{};
  for (int q = 0; q < 64; ++q) v.bytes[q] = static_cast<uint8_t>(16 * ((64 * t + q) % 3));
  return v;
}

// Entry 16c + n: channel c of palette entry n.
consteval WideVector PaletteChannels() {
  WideVector v{};
  for (int c = 0; c < 3; ++c)
    for (int n = 0; n < 16; ++n) v.bytes[16 * c + n] = kScreenPalette[n][c];
  return v;
}

inline constexpr int kWidePixels = 128;
inline constexpr WideVector kWidePicks[6] = {NibblePicks(0), NibblePicks(1), NibblePicks(2),
                                             NibblePicks(3), NibblePicks(4), NibblePicks(5)};
inline constexpr WideVector kWideOffsets[3] = {ChannelOffsets(0), ChannelOffsets(1), ChannelOffsets(2)};
inline constexpr WideVector kWidePalette = PaletteChannels();

}  // namespace shuffle

// Each writes the 230400 pixel bytes for the 38400 raw bytes; `pixels` needs no alignment (16-byte aligned
// is fastest).
void ScreenPixelsByTable(const uint8_t* raw, uint8_t* pixels);
void ScreenPixelsBySsse3(const uint8_t* raw, uint8_t* pixels);
void ScreenPixelsByAvx2(const uint8_t* raw, uint8_t* pixels);
void ScreenPixelsByAvx512Vbmi(const uint8_t* raw, uint8_t* pixels);

}  // namespace quorvin
