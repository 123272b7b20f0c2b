// Separable Mitchell–Netravali resampling (cubic, B = C = 1/3) of 8-bit images.
//
// The filter is widened by the reduction factor when shrinking, so every input
// pixel contributes (no aliasing), and samples beyond the edges repeat the edge
// pixel. An axis whose size does not change is copied, not filtered. Alpha
// channels are kept; colour is filtered premultiplied by alpha so that fully
// transparent pixels do not bleed their (invisible) colour into the result.
//
// RowResampler works on a stream of rows, so a caller can resample a picture it
// never holds whole (the scaled JPEG layer feeds it decoded rows and hands the
// output rows to the encoder). It filters vertically first: each input row is
// added, weighted, into the few output rows whose filter window covers it, and
// an output row is filtered horizontally once its window is complete. So it
// keeps only those few rows, at the input width, and a large reduction costs
// one pass over the input plus a horizontal pass over the output rows.
//
// Thread safety: a RowResampler belongs to one thread; the free functions have
// no shared state.
#ifndef CORE_PIXEL_RESAMPLE_H_
#define CORE_PIXEL_RESAMPLE_H_

#include <cstdint>
#include <vector>

#include "pixel/image.h"

namespace core::img {

// The Mitchell–Netravali kernel with B = C = 1/3: k(0) = 8/9, k(±1) = 1/18,
// zero from |x| = 2 on.
double MitchellKernel(double x);

class RowResampler {
 public:
  // REQUIRES: all sizes >= 1, 1 <= channels <= 4. Alpha is the last channel
  // when channels is 2 or 4.
  RowResampler(int in_width, int in_height, int out_width, int out_height, int channels);

  // Feeds the next input row (in_width * channels bytes). Returns false, and
  // takes nothing, when all input rows were already given or when an output row
  // is ready and has not been taken yet: take output rows with PopRow after
  // every PushRow.
  bool PushRow(const std::uint8_t* row);

  // When the next output row can be made from the rows given so far, writes it
  // (out_width * channels bytes) and returns true; otherwise returns false.
  bool PopRow(std::uint8_t* out);

  int rows_in() const { return rows_in_; }
  int rows_out() const { return rows_out_; }

 private:
  // One output sample's input range along an axis and its weights.
  struct Axis {
    std::vector<int> first;      // first input index per output index
    std::vector<int> count;      // number of taps per output index
    std::vector<float> weights;  // `taps` weights per output index, summing to 1
    int taps = 0;                // stride of weights
    bool identity = false;
  };
  static Axis MakeAxis(int in_size, int out_size);
  bool Ready() const;
  float* Accumulator(int out_row);

  int in_width_, in_height_, out_width_, out_height_, channels_;
  bool alpha_;
  Axis h_, v_;
  int rows_in_ = 0;
  int rows_out_ = 0;
  int next_open_ = 0;  // first output row whose window is not complete
  int acc_rows_ = 0;   // most output windows that one input row lies in
  std::vector<float>
      acc_;  // acc_rows_ accumulators at the input width, by output row modulo acc_rows_
  std::vector<float> row_;  // the current input row as (premultiplied) floats
  std::vector<float> out_;  // one output row before conversion to bytes
};

// Resamples a whole image to width x height (both >= 1). An empty input or
// size gives an empty image.
Image Resample(const Image& in, int width, int height);

}  // namespace core::img

#endif  // CORE_PIXEL_RESAMPLE_H_
