// The screen (block 5): 320 x 240 pixels in the 16-colour palette, 4 bits each.
//
// Picture: a top bar (acquisition, time base, trigger), a grid of 10 x 8 divisions of 25 pixels, the trace of
// each enabled channel at its volts/div, time base and lever position, the math trace, the channels' zero
// markers on the left, the trigger level on the right and the trigger point above, and a bottom bar with the
// channels and the generator.
//
// Block layout: rows bottom first (so that the BMP the library writes stands upright), 160 bytes a row. Each
// byte pair, read as a little-endian 16-bit word, holds four pixels, the first in its top nibble.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>

#include "devices/virtual/model.h"

namespace sim {
namespace {

// Palette indices. They must stay below 16, because Pack gives a pixel 4 bits.
enum Colour : uint8_t {
  kBlack = 0,
  kDarkGrey = 1,
  kGrey = 2,
  kYellow = 3,
  kOrange = 4,
  kGreen = 5,
  kCyan = 6,
  kPurple = 8,
  kWhite = 9,
  kRed = 10,
  kLightGrey = 11,
};

// The grid spans columns 35 to 285 and rows 20 to 220, which leaves room for the 16-row bars at
// the top and bottom.
constexpr int kGridX = 35;
constexpr int kGridY = 20;
constexpr int kGridWidth = 250;
constexpr int kGridHeight = 200;
constexpr int kDiv = 25;
// Indexed by channel number; channels start at 1, so entry 0 is a filler.
constexpr uint8_t kChannelColour[] = {kWhite, kYellow, kCyan};

struct Glyph {
  char c;
  uint8_t rows[7];  // 5 bits each, bit 4 the leftmost pixel
};
// Text searches this table by character. A character added to a label needs an entry here, or it
// leaves a blank cell.
constexpr Glyph kFont[] = {
    {' ', {0, 0, 0, 0, 0, 0, 0}},
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x11, 0x1F, 0x11, 0x11}},
    {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
    {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}},
    {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}},
    {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'m', {0x00, 0x00, 0x1A, 0x15, 0x15, 0x11, 0x11}},
    {'u', {0x00, 0x00, 0x11, 0x11, 0x11, 0x13, 0x0D}},
    {'n', {0x00, 0x00, 0x16, 0x19, 0x11, 0x11, 0x11}},
    {'s', {0x00, 0x00, 0x0E, 0x10, 0x0E, 0x01, 0x1E}},
    {'k', {0x10, 0x10, 0x12, 0x14, 0x18, 0x14, 0x12}},
    {'z', {0x00, 0x00, 0x1F, 0x02, 0x04, 0x08, 0x1F}},
    {'x', {0x00, 0x00, 0x11, 0x0A, 0x04, 0x0A, 0x11}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'/', {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}},
    {'\\', {0x00, 0x10, 0x08, 0x04, 0x02, 0x01, 0x00}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'+', {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00}},
    {'<', {0x02, 0x04, 0x08, 0x10, 0x08, 0x04, 0x02}},
    {'>', {0x08, 0x04, 0x02, 0x01, 0x02, 0x04, 0x08}},
    {'=', {0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00}},
    {'\'', {0x0C, 0x04, 0x08, 0x00, 0x00, 0x00, 0x00}},
};

// Holds one byte a pixel with row 0 at the top while drawing; Pack turns that into the block's
// layout at the end. Later drawing overwrites earlier drawing.
class Picture {
 public:
  Picture() : pixels_(kScreenWidth * kScreenHeight, kBlack) {}

  // Drops pixels outside the screen. Fill and Text draw through here, so shapes and long labels
  // may run over an edge without touching other memory.
  void Set(int x, int y, uint8_t colour) {
    if (x >= 0 && x < kScreenWidth && y >= 0 && y < kScreenHeight) pixels_[y * kScreenWidth + x] = colour;
  }
  void Fill(int x, int y, int width, int height, uint8_t colour) {
    for (int row = y; row < y + height; ++row)
      for (int column = x; column < x + width; ++column) Set(column, row, colour);
  }
  // Returns the x after the text; 6 pixels a character.
  int Text(int x, int y, const std::string& text, uint8_t colour) {
    for (char c : text) {
      for (const Glyph& glyph : kFont) {
        if (glyph.c != c) continue;
        // Sets the lit pixels alone, so the background shows through. The mask 0x10 >> column
        // walks from bit 4, the left pixel, to bit 0.
        for (int row = 0; row < 7; ++row)
          for (int column = 0; column < 5; ++column)
            if (glyph.rows[row] & (0x10 >> column)) Set(x + column, y + row, colour);
        break;
      }
      // Five pixels of glyph and one of gap; an unknown character advances as well. The
      // right-aligned labels in MakeScreen count on this width.
      x += 6;
    }
    return x;
  }

  // Bottom row first, four pixels to a little-endian 16-bit word, the first in the top nibble.
  std::vector<uint8_t> Pack() const {
    // 320 x 240 pixels at two a byte make 38400 bytes, which is kScreenLength; the loops below
    // fill exactly that.
    std::vector<uint8_t> block(kScreenLength);
    std::size_t k = 0;
    for (int y = kScreenHeight - 1; y >= 0; --y) {
      for (int x = 0; x < kScreenWidth; x += 4, k += 2) {
        const uint8_t* p = &pixels_[y * kScreenWidth + x];
        // The first two pixels go into the second byte because the word is little-endian: colours
        // 1, 2, 3, 4 form 0x1234, stored as 0x34, 0x12.
        block[k + 1] = static_cast<uint8_t>(p[0] << 4 | p[1]);
        block[k] = static_cast<uint8_t>(p[2] << 4 | p[3]);
      }
    }
    return block;
  }

 private:
  std::vector<uint8_t> pixels_;
};

// %g drops trailing zeros, so 0.50 becomes "0.5" and 2.00 becomes "2".
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string VoltsLabel(double volts) {
  if (std::fabs(volts) < 1.0) return Number(std::round(volts * 1e4) / 10.0) + "mV";
  return Number(std::round(volts * 100.0) / 100.0) + "V";
}

const char* Coupling(uint32_t value) {
  return value == 0 ? "DC" : value == 1 ? "AC" : "GND";
}

// Turns a level, counted in pixels upwards from the grid's bottom, into a screen row, counted
// downwards: level 0 is row 219 and level 199 is row 20.
int GridRow(double level) {
  return kGridY + kGridHeight - 1 - static_cast<int>(std::lround(level));
}

// Dots the division lines first, then draws the border and the centre ticks over them in a lighter
// colour, so the order matters.
void DrawGrid(Picture& picture) {
  for (int x = 0; x <= kGridWidth; x += 5) {
    for (int y = 0; y <= kGridHeight; y += kDiv) picture.Set(kGridX + x, kGridY + y, kGrey);
  }
  for (int y = 0; y <= kGridHeight; y += 5) {
    for (int x = 0; x <= kGridWidth; x += kDiv) picture.Set(kGridX + x, kGridY + y, kGrey);
  }
  for (int x = 0; x <= kGridWidth; ++x) {
    picture.Set(kGridX + x, kGridY, kLightGrey);
    picture.Set(kGridX + x, kGridY + kGridHeight, kLightGrey);
  }
  for (int y = 0; y <= kGridHeight; ++y) {
    picture.Set(kGridX, kGridY + y, kLightGrey);
    picture.Set(kGridX + kGridWidth, kGridY + y, kLightGrey);
  }
  // Three-pixel ticks, five pixels apart, form the axes around the centre row 120 and centre
  // column 160.
  for (int x = 0; x <= kGridWidth; x += 5)
    picture.Fill(kGridX + x, kGridY + kGridHeight / 2 - 1, 1, 3, kLightGrey);
  for (int y = 0; y <= kGridHeight; y += 5)
    picture.Fill(kGridX + kGridWidth / 2 - 1, kGridY + y, 3, 1, kLightGrey);
}

// A trace from the level of each grid column (pixels above the grid's bottom edge), joined column to column.
template <typename Level>
void DrawTrace(Picture& picture, uint8_t colour, Level level) {
  // -1 marks that no column has been drawn yet; real rows start at 21, so the two cannot be
  // confused.
  int previous = -1;
  for (int x = 1; x < kGridWidth; ++x) {
    // Levels are held to 1 to 198, rows 218 to 21, so a signal beyond the grid runs along its edge
    // instead of vanishing or covering the border.
    const int row = GridRow(std::clamp(level(x), 1.0, kGridHeight - 2.0));
    const int from = previous < 0 ? row : previous;
    // Fills the column from the previous row to the new one, which turns a jump, such as a square
    // wave's edge, into a vertical line.
    for (int y = std::min(from, row); y <= std::max(from, row); ++y) picture.Set(kGridX + x, y, colour);
    previous = row;
  }
}

// Columns of 7, 5, 3 and 1 pixels, with the tip at (x + 3, y).
void DrawMarkerRight(Picture& picture, int x, int y, uint8_t colour) {  // a small triangle pointing right
  for (int i = 0; i < 4; ++i) picture.Fill(x + i, y - 3 + i, 1, 7 - 2 * i, colour);
}
// The mirror image, with the tip at (x, y).
void DrawMarkerLeft(Picture& picture, int x, int y, uint8_t colour) {
  for (int i = 0; i < 4; ++i) picture.Fill(x + 3 - i, y - 3 + i, 1, 7 - 2 * i, colour);
}
// Rows of 7, 5, 3 and 1 pixels, with the tip at (x, y + 3).
void DrawMarkerDown(Picture& picture, int x, int y, uint8_t colour) {
  for (int i = 0; i < 4; ++i) picture.Fill(x - 3 + i, y + i, 7 - 2 * i, 1, colour);
}

}  // namespace

// Finds the sweep once, then paints from back to front: top bar, grid, traces, markers, bottom
// bar. The slot is const, so taking a screen changes no setting and does not advance the clock.
std::vector<uint8_t> MakeScreen(const SlotState& slot) {
  Picture picture;
  const Sweep sweep = FindTrigger(slot);
  const uint32_t sweep_mode = slot.Get(33);
  // Without a trigger, mode 0 still draws, starting from the present clock; other modes leave the
  // grid without traces and report WAIT.
  const bool waiting = !sweep.triggered && sweep_mode != 0;
  const double seconds_per_pixel = SecondsPerDiv(slot) / kDiv;
  // Limited to column 249, so the trigger marker stays on the grid.
  const int trigger_x = static_cast<int>(std::min<uint32_t>(slot.Get(31), kGridWidth - 1));
  // The trigger column shows sweep.start, and columns to its left show earlier times, which may be
  // negative. At 1 ms/div a pixel is 40 us, so 25 columns left of the trigger is 1 ms before it.
  auto time_at = [&](int x) { return sweep.start + (x - trigger_x) * seconds_per_pixel; };
  // The channel's lever is its zero line: with the lever at 100, 1 V at 0.5 V/div is 50 pixels up,
  // level 150.
  auto level_of = [&](uint32_t channel, double volts) {
    return static_cast<double>(slot.Get(20, channel)) + volts / VoltsPerDiv(slot, channel) * kDiv;
  };

  // Top bar.
  picture.Fill(0, 0, kScreenWidth, 16, kDarkGrey);
  const bool stopped = slot.Get(6) != 0;
  int x = picture.Text(4, 4, stopped ? "STOP" : "RUN", stopped ? kRed : kGreen);
  // Limits the step as StepValue does, so that the label matches the time base SecondsPerDiv uses.
  const uint32_t time_step =
      std::min<uint32_t>(slot.Get(28), static_cast<uint32_t>(std::size(kTimePerDiv)) - 1);
  x = picture.Text(x + 12, 4, std::string("M ") + kTimePerDiv[time_step].label, kWhite);
  const uint32_t source = slot.Get(34);
  std::string trigger = "T EXT";
  if (source == 1 || source == 2) {
    // The same level FindTrigger compares with, times the probe factor. The factor changes the
    // labels alone; traces and triggering work on the unscaled volts.
    const double level = (static_cast<double>(slot.Get(39, source)) - slot.Get(20, source)) *
                         VoltsPerDiv(slot, source) / kDiv *
                         kProbeFactor[std::min<uint32_t>(slot.Get(19, source), 2)];
    trigger =
        "T CH" + std::to_string(source) + (slot.Get(35, source) == 1 ? " \\ " : " / ") + VoltsLabel(level);
  }
  x = picture.Text(x + 12, 4, trigger, kOrange);
  const char* state = sweep.triggered ? "TRIG'D" : waiting ? "WAIT" : "AUTO";
  // Right-aligned with a 4-pixel margin: the six characters of "TRIG'D" take 36 pixels and start
  // at column 280.
  picture.Text(kScreenWidth - 4 - 6 * static_cast<int>(std::string(state).size()), 4, state,
               sweep.triggered ? kGreen : kOrange);

  DrawGrid(picture);

  // Traces.
  if (!waiting) {
    for (uint32_t channel = 1; channel <= 2; ++channel) {
      if (slot.Get(16, channel) == 0) continue;
      // Made once per trace, since with AC coupling the constructor measures the mean over 2000
      // samples; doing that for each column would be costly.
      const ChannelView view(slot, channel);
      DrawTrace(picture, kChannelColour[channel],
                [&](int column) { return level_of(channel, view(time_at(column))); });
    }
    const uint32_t math = slot.Get(25);
    // Values other than the one tested fall back to channel 1 for the first operand and channel 2
    // for the second, so both are valid channels. They may be the same one.
    const uint32_t a = slot.Get(26) == 2 ? 2 : 1;
    const uint32_t b = slot.Get(27) == 1 ? 1 : 2;
    if (math >= 1 && math <= 3) {
      // The operands are read through their own views, so the math trace is drawn even when the
      // channels themselves are switched off.
      const ChannelView view_a(slot, a);
      const ChannelView view_b(slot, b);
      DrawTrace(picture, kPurple, [&](int column) {
        const double t = time_at(column);
        const double va = view_a(t);
        const double vb = view_b(t);
        // Mode 1 adds, 2 subtracts b from a, and 3 subtracts a from b. The result uses channel 1's
        // volts/div, with zero at mid-grid: a sum of 1 V at 1 V/div is level 125.
        return 100.0 + (math == 1 ? va + vb : math == 2 ? va - vb : vb - va) / VoltsPerDiv(slot, 1) * kDiv;
      });
    }
  }

  // Markers: channel zero levels, trigger level, trigger point.
  for (uint32_t channel = 1; channel <= 2; ++channel) {
    if (slot.Get(16, channel) == 0) continue;
    // A lever beyond the grid leaves its marker at the nearest edge. The digit starts 3 rows
    // higher so that its 7 rows centre on the marker.
    const int row = GridRow(std::clamp<double>(slot.Get(20, channel), 0.0, kGridHeight - 1.0));
    picture.Text(kGridX - 13, row - 3, std::to_string(channel), kChannelColour[channel]);
    DrawMarkerRight(picture, kGridX - 6, row, kChannelColour[channel]);
  }
  if (source == 1 || source == 2) {
    DrawMarkerLeft(picture, kGridX + kGridWidth + 2,
                   GridRow(std::clamp<double>(slot.Get(39, source), 0.0, kGridHeight - 1.0)), kOrange);
  }
  // The tip lands on row 19, just above the grid's top edge.
  DrawMarkerDown(picture, kGridX + trigger_x, kGridY - 4, kOrange);

  // Bottom bar.
  picture.Fill(0, 224, kScreenWidth, 16, kDarkGrey);
  x = 4;
  for (uint32_t channel = 1; channel <= 2; ++channel) {
    std::string label = "CH" + std::to_string(channel) + " ";
    if (slot.Get(16, channel) == 0) {
      label += "OFF";
    } else {
      // The label gives volts/div at the probe tip: 0.5 V/div with a factor of 10 reads "5V".
      // Settings above 2 use the last factor.
      const int probe = kProbeFactor[std::min<uint32_t>(slot.Get(19, channel), 2)];
      label += VoltsLabel(VoltsPerDiv(slot, channel) * probe) + " " + Coupling(slot.Get(18, channel));
    }
    const uint8_t colour = slot.Get(16, channel) != 0 ? kChannelColour[channel] : static_cast<uint8_t>(kGrey);
    x = picture.Text(x, 228, label, colour) + 12;
  }
  if (slot.Get(25) >= 1 && slot.Get(25) <= 3) x = picture.Text(x, 228, "MATH", kPurple) + 12;
  const bool generating = GeneratorActive(slot);
  // The two labels have 6 and 7 characters, so these counts must change with the text to keep it
  // right-aligned.
  picture.Text(kScreenWidth - 4 - 6 * (generating ? 6 : 7), 228, generating ? "GEN ON" : "GEN OFF",
               generating ? kGreen : kGrey);
  return picture.Pack();
}

}  // namespace sim
