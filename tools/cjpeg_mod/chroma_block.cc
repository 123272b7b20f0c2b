/*
 * Decides for each chrominance block whether to keep its AC levels. AcBits prices them in Huffman
 * code and extra bits beyond a DC-only block, and Apply zeroes them all when the weighted error
 * that adds is worth less than per_bit times those bits.
 */
#include "tools/cjpeg_mod/chroma_block.h"

namespace core::cjpeg {

ChromaBlockChoice::ChromaBlockChoice(const QuantTable& table, const AcCodeLengths& lengths,
                                     float per_bit)
    : table_(table), lengths_(lengths), per_bit_(per_bit) {}

int ChromaBlockChoice::AcBits(const Block& levels) const {
  const auto len = [&](int symbol) {
    const int l = lengths_[static_cast<std::size_t>(symbol)];
    // A symbol with no code still costs kMissingCodeLength, so it never looks free.
    return l ? l : kMissingCodeLength;
  };
  int bits = 0;
  ForEachAcSymbol(levels, [&](int symbol, int size) { bits += len(symbol) + size; });
  // Against the block with its DC alone, whose AC is one end of block.
  return bits - len(0x00);
}

bool ChromaBlockChoice::Apply(const float* coefs, float weight, Block& levels) const {
  const int bits = AcBits(levels);
  if (bits <= 0) return false;
  float added = 0;
  for (int i = 1; i < 64; ++i) {
    const float c = coefs[i];
    const float kept = c - static_cast<float>(levels[static_cast<std::size_t>(i)]) *
                               static_cast<float>(table_[static_cast<std::size_t>(i)]);
    added += c * c - kept * kept;
  }
  if (added * weight >= per_bit_ * static_cast<float>(bits)) return false;
  for (int i = 1; i < 64; ++i) levels[static_cast<std::size_t>(i)] = 0;
  return true;
}

}  // namespace core::cjpeg
