#include "tools/cjpeg_mod/encoder.h"

// clang-format off
#include <cstdio>  // before jpeglib.h, which uses FILE
#include <jpeglib.h>
// clang-format on

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tools/cjpeg_mod/chroma_block.h"
#include "tools/cjpeg_mod/coef_image.h"
#include "tools/cjpeg_mod/dc_choice.h"
#include "tools/cjpeg_mod/dct.h"
#include "tools/cjpeg_mod/quant.h"
#include "tools/cjpeg_mod/quant_table.h"
#include "tools/cjpeg_mod/scan_script.h"
#include "tools/cjpeg_mod/trellis.h"

namespace core::cjpeg {

namespace {

// libjpeg reports fatal errors through error_exit, which must not return; it
// jumps back to the setjmp of the function that called into the library. Those
// functions keep every C++ object that outlives a jump in the caller's State, so
// no destructor is ever skipped and nothing changed after setjmp is read back
// from a register.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  std::vector<std::string>* warnings;
  char message[JMSG_LENGTH_MAX];
};

void OnErrorExit(j_common_ptr cinfo) {
  auto* em = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, em->message);
  std::longjmp(em->jump, 1);
}

// Warnings (level -1) are kept, each distinct text once; trace messages are dropped.
void OnEmitMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  auto* em = reinterpret_cast<ErrorManager*>(cinfo->err);
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  ++cinfo->err->num_warnings;
  if (std::find(em->warnings->begin(), em->warnings->end(), text) == em->warnings->end()) {
    em->warnings->emplace_back(text);
  }
}

void InitErrorManager(ErrorManager& em, std::vector<std::string>* warnings) {
  jpeg_std_error(&em.pub);
  em.pub.error_exit = OnErrorExit;
  em.pub.emit_message = OnEmitMessage;
  em.warnings = warnings;
  em.message[0] = '\0';
}

struct Marker {
  int code;
  std::vector<std::uint8_t> data;
};

struct Component {
  int h = 1, v = 1;  // sampling factors
  int table = 0;     // quantisation table slot
};

// Everything the transcoding function keeps across libjpeg calls (see ErrorManager).
struct State {
  jpeg_decompress_struct d;
  jpeg_compress_struct c;
  bool d_created = false, c_created = false;
  // From the input.
  int width = 0, height = 0;
  J_COLOR_SPACE color_space = JCS_UNKNOWN;
  std::vector<Marker> markers;
  std::vector<std::string> warnings;
  // The new encoding.
  std::vector<Component> components;
  int max_h = 1, max_v = 1;
  std::array<QuantTable, 2> tables{};
  int table_count = 1;
  // The second table is a coarser copy of the first (table 3 with colour input,
  // -chroma-quant): its bits are priced at the first table's rate.
  bool coarser_chroma = false;
  std::vector<Quantizer> quantizers;
  // Per table, with -chroma-block-rdo and YCbCr input: the choice of whole
  // chrominance blocks (empty: off).
  std::vector<ChromaBlockChoice> chroma_blocks;
  TrellisParams trellis_params;
  CoefImage image;  // rows point into the library's coefficient arrays
  std::vector<jvirt_barray_ptr> arrays;
  ScanChoice scans;
  std::vector<jpeg_scan_info> script;
  // Scratch of the strip loop.
  std::vector<JSAMPLE> strip;
  std::vector<JSAMPROW> rows;
  std::vector<float> luma_variance;
  std::vector<float> luma_activity;
  // Trellis passes after the strips: every block's DCT (kDctScale units; not
  // zeroed, every block is written before it is read) and the masking its
  // errors are weighed with, per plane.
  std::vector<std::unique_ptr<std::int16_t[]>> dct;
  std::vector<std::vector<float>> texture;
  // For the DC choice: every block's DC coefficient and distortion weight, per plane.
  std::vector<std::vector<DcSample>> dc_samples;
  // The trellis inside the strip loop instead (one per component), priced with
  // the library's example Huffman tables or (adapt) the levels chosen so far.
  std::vector<Trellis> inline_trellis;
  // With an adapting rate model: the AC symbols chosen so far per Huffman table,
  // on top of a prior from the example tables.
  std::array<SymbolCounts, 2> inline_counts{};
  bool adapt = false;
  int counted_strips = 0;
  // Output buffer (malloc'd): ours at first, libjpeg's once it had to grow it.
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  unsigned char* first_out = nullptr;

  ~State() {
    if (d_created) jpeg_destroy_decompress(&d);
    if (c_created) jpeg_destroy_compress(&c);
    if (out != first_out) std::free(first_out);
    std::free(out);
  }
};

void ChooseLayout(const Options& o, int ncomp, State& st) {
  const bool gray = ncomp == 1;
  st.max_h = gray ? 1 : o.sample_h;
  st.max_v = gray ? 1 : o.sample_v;
  st.components.assign(static_cast<std::size_t>(ncomp), Component{});
  for (int c = 0; c < ncomp; ++c) {
    Component& comp = st.components[static_cast<std::size_t>(c)];
    // The first component and a fourth (black) one are full-resolution
    // luminance-like planes; the others are chrominance.
    const bool luma = c == 0 || c == 3;
    if (luma) comp.h = st.max_h, comp.v = st.max_v;
    comp.table = (o.quant_table == 3 || luma) ? 0 : 1;
  }
  const int scale = QualityScaling(o.quality);
  if (o.quant_table == 3) {
    st.tables[0] = ScaleQuantTable(kQuantTable3, scale, o.quant_baseline);
    st.table_count = 1;
    if ((o.chroma_low != 1 || o.chroma_high != 1) && st.color_space == JCS_YCbCr) {
      st.tables[1] = CoarserTable(st.tables[0], o.chroma_low, o.chroma_high, o.quant_baseline);
      st.table_count = 2;
      st.coarser_chroma = true;
      st.components[1].table = st.components[2].table = 1;
    }
  } else {
    st.tables[0] = ScaleQuantTable(kStandardLuminance, scale, o.quant_baseline);
    st.tables[1] = ScaleQuantTable(kStandardChrominance, scale, o.quant_baseline);
    st.table_count = ncomp > 1 ? 2 : 1;
  }
}

// The coefficient arrays are large and written once in order; backing them with
// huge pages where the system allows saves most of the page faults and TLB misses.
void AdviseHugePages(const void* begin, const void* end) {
  constexpr std::uintptr_t kHuge = 2u << 20;
  const std::uintptr_t b = (reinterpret_cast<std::uintptr_t>(begin) + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t e = reinterpret_cast<std::uintptr_t>(end) & ~(kHuge - 1);
  if (e > b) madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
}

// Sets up the compressor for the layout in st, with coefficient arrays that
// st.image's planes point into.
void SetUpCompressor(const Options& o, State& st) {
  jpeg_compress_struct& c = st.c;
  const int ncomp = static_cast<int>(st.components.size());
  c.image_width = static_cast<JDIMENSION>(st.width);
  c.image_height = static_cast<JDIMENSION>(st.height);
  c.input_components = ncomp;
  c.in_color_space = st.color_space;
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, st.color_space);
  // The input's own APP0/APP14 segments are copied; writing ours too would
  // duplicate them.
  c.write_JFIF_header = FALSE;
  c.write_Adobe_marker = FALSE;
  c.optimize_coding = o.optimize ? TRUE : FALSE;
  for (int t = 0; t < st.table_count; ++t) {
    unsigned int values[64];
    for (int i = 0; i < 64; ++i)
      values[i] = st.tables[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)];
    jpeg_add_quant_table(&c, t, values, 100, o.quant_baseline ? TRUE : FALSE);
  }
  st.image.planes.assign(static_cast<std::size_t>(ncomp), CoefPlane{});
  st.arrays.assign(static_cast<std::size_t>(ncomp), nullptr);
  const auto round_up = [](long v, long m) { return static_cast<JDIMENSION>((v + m - 1) / m * m); };
  for (int i = 0; i < ncomp; ++i) {
    const Component& comp = st.components[static_cast<std::size_t>(i)];
    CoefPlane& p = st.image.planes[static_cast<std::size_t>(i)];
    const long cw = (static_cast<long>(st.width) * comp.h + st.max_h - 1) / st.max_h;
    const long ch = (static_cast<long>(st.height) * comp.v + st.max_v - 1) / st.max_v;
    p.width_in_blocks = static_cast<int>((cw + 7) / 8);
    p.height_in_blocks = static_cast<int>((ch + 7) / 8);
    p.dc_table = p.ac_table = (i == 0 || i == 3) ? 0 : 1;
    jpeg_component_info& ci = c.comp_info[i];
    ci.h_samp_factor = comp.h;
    ci.v_samp_factor = comp.v;
    ci.quant_tbl_no = comp.table;
    ci.dc_tbl_no = p.dc_table;
    ci.ac_tbl_no = p.ac_table;
    // The arrays cover whole MCUs; the library pads the blocks past the image itself.
    const JDIMENSION rows = round_up(p.height_in_blocks, comp.v);
    st.arrays[static_cast<std::size_t>(i)] =
        (*c.mem->request_virt_barray)(reinterpret_cast<j_common_ptr>(&c), JPOOL_IMAGE, FALSE,
                                      round_up(p.width_in_blocks, comp.h), rows, rows);
  }
  (*c.mem->realize_virt_arrays)(reinterpret_cast<j_common_ptr>(&c));
  for (int i = 0; i < ncomp; ++i) {
    CoefPlane& p = st.image.planes[static_cast<std::size_t>(i)];
    // Claim every row, the padding ones too, as written: the library reads whole MCU rows.
    const Component& comp = st.components[static_cast<std::size_t>(i)];
    JBLOCKARRAY rows = (*c.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&c),
                                                    st.arrays[static_cast<std::size_t>(i)], 0,
                                                    round_up(p.height_in_blocks, comp.v), TRUE);
    static_assert(sizeof(JBLOCK) == sizeof(Block));
    p.rows.resize(static_cast<std::size_t>(p.height_in_blocks));
    for (int y = 0; y < p.height_in_blocks; ++y)
      p.rows[static_cast<std::size_t>(y)] = reinterpret_cast<Block*>(rows[y]);
    AdviseHugePages(rows[0], rows[p.height_in_blocks - 1] + p.width_in_blocks);
  }
}

// The DCT of a block is kept as 16-bit integers in 1/kDctScale units: its
// coefficients lie within +-1024 (the block's energy bounds each of them).
constexpr float kDctScale = 16.0f;

void StoreDct(const float* coefs, std::int16_t* out) {
  for (int i = 0; i < 64; ++i) {
    const float v = std::clamp(coefs[i] * kDctScale, -32767.0f, 32767.0f);
    out[i] = static_cast<std::int16_t>(std::lrint(v));
  }
}

// Transforms and quantises the blocks of one strip of max_v * 8 decoded rows
// (interleaved samples, ncomp per pixel; rows past the image repeat the last one).
void ProcessStrip(State& st, int strip_index, const std::vector<Quantizer>& quantizers) {
  const int ncomp = static_cast<int>(st.components.size());
  float samples[64];
  float coefs[64];
  // Brightness variance of the first component's blocks in this strip, which
  // the colour blocks at the same place are seen among.
  const CoefPlane& first = st.image.planes[0];
  const std::size_t luma_stride = static_cast<std::size_t>(first.width_in_blocks);
  st.luma_variance.assign(luma_stride * static_cast<std::size_t>(st.components[0].v), 0.0f);
  const TrellisParams& params = st.trellis_params;
  const bool trellis = !st.dct.empty() || !st.inline_trellis.empty();
  const bool contrast = trellis && params.masking == Masking::kContrast;
  if (contrast) st.luma_activity.assign(st.luma_variance.size(), 0.0f);
  for (int c = 0; c < ncomp; ++c) {
    const Component& comp = st.components[static_cast<std::size_t>(c)];
    CoefPlane& plane = st.image.planes[static_cast<std::size_t>(c)];
    const int fx = st.max_h / comp.h, fy = st.max_v / comp.v;
    const float norm = 1.0f / static_cast<float>(fx * fy);
    // Component samples exist up to this column; further ones repeat the edge.
    const int cw = (st.width * comp.h + st.max_h - 1) / st.max_h;
    const Quantizer& quantizer = quantizers[static_cast<std::size_t>(comp.table)];
    for (int row = 0; row < comp.v; ++row) {
      const int by = strip_index * comp.v + row;
      if (by >= plane.height_in_blocks) break;
      for (int bx = 0; bx < plane.width_in_blocks; ++bx) {
        const bool inside = (bx + 1) * 8 <= cw;
        for (int y = 0; y < 8; ++y) {
          const int sy = (row * 8 + y) * fy;  // row inside the strip
          if (fx == 1 && fy == 1 && inside) {
            const JSAMPLE* src =
                st.rows[static_cast<std::size_t>(sy)] +
                static_cast<std::size_t>(bx) * 8 * static_cast<std::size_t>(ncomp) +
                static_cast<std::size_t>(c);
            for (int x = 0; x < 8; ++x)
              samples[y * 8 + x] = static_cast<float>(src[x * ncomp]) - 128.0f;
            continue;
          }
          for (int x = 0; x < 8; ++x) {
            const int cx = std::min(bx * 8 + x, cw - 1);
            float sum = 0;
            for (int dy = 0; dy < fy; ++dy) {
              const JSAMPLE* line = st.rows[static_cast<std::size_t>(sy + dy)];
              for (int dx = 0; dx < fx; ++dx) {
                const int px = std::min(cx * fx + dx, st.width - 1);
                sum += line[static_cast<std::size_t>(px) * static_cast<std::size_t>(ncomp) +
                            static_cast<std::size_t>(c)];
              }
            }
            samples[y * 8 + x] = sum * norm - 128.0f;
          }
        }
        ForwardDct8x8(samples, coefs);
        float texture = Quantizer::Variance(coefs);
        // The trellis's masking: the texture, or the contrast activity.
        float mask = contrast ? MaskingActivity(samples) : texture;
        if (c == 0) {
          const std::size_t at =
              static_cast<std::size_t>(row) * luma_stride + static_cast<std::size_t>(bx);
          st.luma_variance[at] = texture;
          if (contrast) st.luma_activity[at] = mask;
        } else if (ncomp >= 3) {
          // The luminance blocks this block covers.
          const int lw = first.width_in_blocks, lh = st.components[0].v;
          const int hx = st.components[0].h / comp.h, hy = st.components[0].v / comp.v;
          float sum = 0, sum_activity = 0;
          int n = 0;
          for (int ly = row * hy; ly < std::min(lh, (row + 1) * hy); ++ly) {
            for (int lx = bx * hx; lx < std::min(lw, (bx + 1) * hx); ++lx) {
              const std::size_t at =
                  static_cast<std::size_t>(ly) * luma_stride + static_cast<std::size_t>(lx);
              sum += st.luma_variance[at];
              if (contrast) sum_activity += st.luma_activity[at];
              ++n;
            }
          }
          if (n > 0) {
            texture += sum / static_cast<float>(n);
            mask +=
                params.chroma_luma_mask * (contrast ? sum_activity : sum) / static_cast<float>(n);
          }
        }
        if (!st.inline_trellis.empty()) {
          st.inline_trellis[static_cast<std::size_t>(c)].Quantize(
              coefs, 1.0f / (2 * params.mask_gain * mask + kSsimC2), plane.at(bx, by));
        } else {
          quantizer.Quantize(coefs, texture, plane.at(bx, by));
        }
        if (!st.chroma_blocks.empty() && (c == 1 || c == 2)) {
          st.chroma_blocks[static_cast<std::size_t>(comp.table)].Apply(
              coefs, 1.0f / (2 * texture + kSsimC2), plane.at(bx, by));
        }
        const std::size_t index =
            static_cast<std::size_t>(by) * static_cast<std::size_t>(plane.width_in_blocks) +
            static_cast<std::size_t>(bx);
        if (!st.dct.empty()) {
          StoreDct(coefs, st.dct[static_cast<std::size_t>(c)].get() + index * 64);
          st.texture[static_cast<std::size_t>(c)][index] = mask;
        }
        if (!st.dc_samples.empty()) {
          st.dc_samples[static_cast<std::size_t>(c)][index] = {coefs[0],
                                                               1.0f / (2 * texture + kSsimC2)};
        }
      }
    }
  }
}

// Adds the AC symbols of the strips after the last renewal up to strip_index
// to the inline trellis's counts and prices the next strips with their code
// lengths.
void AdaptRateModel(State& st, int strip_index) {
  for (std::size_t c = 0; c < st.components.size(); ++c) {
    const CoefPlane& plane = st.image.planes[c];
    SymbolCounts& counts = st.inline_counts[static_cast<std::size_t>(plane.ac_table & 1)];
    for (int by = st.counted_strips * st.components[c].v;
         by < (strip_index + 1) * st.components[c].v; ++by) {
      if (by >= plane.height_in_blocks) break;
      // Every other block is sample enough.
      for (int bx = by & 1; bx < plane.width_in_blocks; bx += 2) {
        CountAcSymbols(plane.at(bx, by), counts);
      }
    }
  }
  st.counted_strips = strip_index + 1;
  const std::array<AcCodeLengths, 2> lengths{HuffmanCodeLengths(st.inline_counts[0]),
                                             HuffmanCodeLengths(st.inline_counts[1])};
  for (std::size_t c = 0; c < st.components.size(); ++c) {
    st.inline_trellis[c].SetLengths(
        lengths[static_cast<std::size_t>(st.image.planes[c].ac_table & 1)]);
  }
}

// The trellis for component c with the given rate model.
Trellis MakeTrellis(const Options& o, const State& st, int c, const AcCodeLengths& lengths) {
  const int ncomp = static_cast<int>(st.components.size());
  const TrellisParams& params = o.trellis_params;
  const QuantTable& table =
      st.tables[static_cast<std::size_t>(st.components[static_cast<std::size_t>(c)].table)];
  const bool chroma = ncomp >= 3 && (c == 1 || c == 2);
  // A coarser chrominance table must not make its bits dearer.
  const float q0 = static_cast<float>(st.coarser_chroma ? st.tables[0][0] : table[0]);
  Trellis trellis(table, lengths, FrequencyWeights(table, chroma, params),
                  o.rdo_strength * q0 * q0 / kSsimC2);
  if (params.cap_fraction >= 0) {
    const float step = static_cast<float>(*std::min_element(table.begin() + 1, table.end()));
    trellis.SetErrorCap(params.cap_fraction, params.cap_floor * step * step);
  }
  trellis.SetWindow(params.window);
  return trellis;
}

// Re-chooses every block's AC levels with the trellis, priced with the
// optimised Huffman tables of the levels chosen so far, in passes.
void RunTrellis(const Options& o, State& st) {
  const int ncomp = static_cast<int>(st.components.size());
  const TrellisParams& params = o.trellis_params;
  for (int pass = 0; pass < params.passes; ++pass) {
    std::array<SymbolCounts, 2> counts{};
    for (const CoefPlane& p : st.image.planes) {
      p.ForEachBlock([&](const Block& b) {
        CountAcSymbols(b, counts[static_cast<std::size_t>(p.ac_table & 1)]);
      });
    }
    std::array<AcCodeLengths, 2> lengths{HuffmanCodeLengths(counts[0]),
                                         HuffmanCodeLengths(counts[1])};
    for (int c = 0; c < ncomp; ++c) {
      CoefPlane& plane = st.image.planes[static_cast<std::size_t>(c)];
      const Trellis trellis =
          MakeTrellis(o, st, c, lengths[static_cast<std::size_t>(plane.ac_table & 1)]);
      const std::int16_t* dct = st.dct[static_cast<std::size_t>(c)].get();
      const float* texture = st.texture[static_cast<std::size_t>(c)].data();
      float coefs[64];
      for (int by = 0; by < plane.height_in_blocks; ++by) {
        for (int bx = 0; bx < plane.width_in_blocks; ++bx) {
          for (int i = 0; i < 64; ++i) coefs[i] = static_cast<float>(dct[i]) * (1.0f / kDctScale);
          Block& b = plane.at(bx, by);
          const std::int16_t dc = b[0];
          trellis.Quantize(coefs, 1.0f / (2 * params.mask_gain * *texture + kSsimC2), b);
          b[0] = dc;
          dct += 64;
          ++texture;
        }
      }
    }
  }
}

// Whether the DC choice can see the coding order: a component's DC
// predictions run in raster order only when every component is sampled 1x1
// (or the picture is grey); other layouts keep their rounded levels.
bool DcChoiceApplies(const State& st) {
  for (const Component& comp : st.components) {
    if (comp.h != st.max_h || comp.v != st.max_v) return false;
  }
  return st.max_h == 1 && st.max_v == 1;
}

// Re-chooses the DC levels of every component, priced with the optimised DC
// tables of the rounded levels, then once more with those of the first choice.
void RunDcChoice(const Options& o, State& st) {
  constexpr int kPasses = 2;
  const int ncomp = static_cast<int>(st.components.size());
  for (int pass = 0; pass < kPasses; ++pass) {
    std::array<SymbolCounts, 2> counts{};
    for (const CoefPlane& p : st.image.planes)
      CountDcSymbols(p, counts[static_cast<std::size_t>(p.dc_table & 1)]);
    const std::array<DcCodeLengths, 2> lengths{DcLengths(counts[0]), DcLengths(counts[1])};
    for (int c = 0; c < ncomp; ++c) {
      CoefPlane& plane = st.image.planes[static_cast<std::size_t>(c)];
      const QuantTable& table =
          st.tables[static_cast<std::size_t>(st.components[static_cast<std::size_t>(c)].table)];
      const bool chroma = ncomp >= 3 && (c == 1 || c == 2);
      // Bits are priced at the luminance table's rate, as in the AC passes.
      const float q0 = static_cast<float>(st.tables[0][0]);
      const float strength = chroma ? o.dc_strength_chroma : o.dc_strength_luma;
      ChooseDcLevels(plane, st.dc_samples[static_cast<std::size_t>(c)], table[0],
                     lengths[static_cast<std::size_t>(plane.dc_table & 1)],
                     strength * q0 * q0 / kSsimC2);
    }
  }
}

// The steps of Transcode below. Those that call the library may end in its
// error handler's jump back into Transcode, so they hold no object with a
// destructor across such a call.

// Reads the input's header and starts decoding it into the file's own colour
// space (no conversion, no rounding loss); keeps its markers.
void StartDecoding(std::span<const std::uint8_t> input, State& st) {
  jpeg_decompress_struct& d = st.d;
  jpeg_mem_src(&d, input.data(), static_cast<unsigned long>(input.size()));
  jpeg_save_markers(&d, JPEG_COM, 0xFFFF);
  for (int i = 0; i < 16; ++i) jpeg_save_markers(&d, JPEG_APP0 + i, 0xFFFF);
  jpeg_read_header(&d, TRUE);
  d.out_color_space = d.jpeg_color_space;
  d.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&d);

  st.width = static_cast<int>(d.output_width);
  st.height = static_cast<int>(d.output_height);
  st.color_space = d.jpeg_color_space;
  for (jpeg_saved_marker_ptr m = d.marker_list; m != nullptr; m = m->next) {
    st.markers.push_back({m->marker, std::vector<std::uint8_t>(m->data, m->data + m->data_length)});
  }
}

// The code lengths of the example AC Huffman tables the library starts from
// (luminance, chrominance): the rate model until the real tables are known.
std::array<AcCodeLengths, 2> ExampleAcLengths(const jpeg_compress_struct& c) {
  std::array<AcCodeLengths, 2> example_lengths{};
  for (int h = 0; h < 2; ++h) {
    const JHUFF_TBL* huff = c.ac_huff_tbl_ptrs[h];
    AcCodeLengths& lengths = example_lengths[static_cast<std::size_t>(h)];
    for (int len = 1, k = 0; len <= 16; ++len) {
      for (int i = 0; i < huff->bits[len]; ++i)
        lengths[huff->huffval[k++]] = static_cast<std::uint8_t>(len);
    }
  }
  return example_lengths;
}

// One quantiser per table (and its chroma-block chooser), pricing bits with
// the example tables' lengths.
void SetUpQuantizers(const Options& o, State& st,
                     const std::array<AcCodeLengths, 2>& example_lengths) {
  const int ncomp = st.d.output_components;
  st.quantizers.clear();
  st.trellis_params = o.trellis_params;
  for (int t = 0; t < st.table_count; ++t) {
    const AcCodeLengths& lengths = example_lengths[t == 0 ? 0 : 1];
    // The quantiser prices bits relative to its table's first value; a coarser
    // chrominance table trades bits for error at the first table's rate.
    const float rate = st.coarser_chroma
                           ? static_cast<float>(st.tables[0][0]) /
                                 static_cast<float>(st.tables[static_cast<std::size_t>(t)][0])
                           : 1.0f;
    st.quantizers.emplace_back(st.tables[static_cast<std::size_t>(t)],
                               o.optimize ? o.rdo_strength * rate * rate : 0.0f, lengths);
    if (o.optimize && o.chroma_block_rdo && st.color_space == JCS_YCbCr && ncomp == 3) {
      // Bits priced at the luminance table's rate, as in the AC pass.
      const float q0 = static_cast<float>(st.tables[0][0]);
      st.chroma_blocks.emplace_back(st.tables[static_cast<std::size_t>(t)], lengths,
                                    o.chroma_block_strength * q0 * q0 / kSsimC2);
    }
  }
}

// The trellis's state: run strip by strip while the picture is read (no
// passes), or the planes of DCT coefficients kept for the passes after it.
void SetUpTrellis(const Options& o, State& st,
                  const std::array<AcCodeLengths, 2>& example_lengths) {
  const bool trellis = o.optimize && o.rdo_strength > 0 && o.trellis;
  const int ncomp = st.d.output_components;
  if (trellis && o.trellis_params.passes == 0) {
    for (int c = 0; c < ncomp; ++c) {
      const int t = st.image.planes[static_cast<std::size_t>(c)].ac_table & 1;
      st.inline_trellis.push_back(
          MakeTrellis(o, st, c, example_lengths[static_cast<std::size_t>(t)]));
    }
    st.adapt = o.trellis_params.adapt;
    for (std::size_t h = 0; h < 2; ++h) {
      // About 4,000 symbols distributed as the example table's lengths suggest.
      for (std::size_t i = 0; i < 256; ++i) {
        const int len = example_lengths[h][i];
        if (len) st.inline_counts[h][i] = std::max(1u, (1u << (16 - len)) >> 4);
      }
    }
  } else if (trellis) {
    st.dct.resize(static_cast<std::size_t>(ncomp));
    st.texture.resize(static_cast<std::size_t>(ncomp));
    for (int i = 0; i < ncomp; ++i) {
      const CoefPlane& p = st.image.planes[static_cast<std::size_t>(i)];
      const std::size_t blocks = static_cast<std::size_t>(p.width_in_blocks) *
                                 static_cast<std::size_t>(p.height_in_blocks);
      auto& dct = st.dct[static_cast<std::size_t>(i)];
      dct = std::make_unique_for_overwrite<std::int16_t[]>(blocks * 64);
      AdviseHugePages(dct.get(), dct.get() + blocks * 64);
      st.texture[static_cast<std::size_t>(i)].assign(blocks, 0.0f);
    }
  }
}

// Room for the DC samples when the DC levels are to be re-chosen; true then.
bool SetUpDcChoice(const Options& o, State& st) {
  if (!o.optimize || !o.dc_rdo || !DcChoiceApplies(st)) return false;
  const int ncomp = st.d.output_components;
  st.dc_samples.resize(static_cast<std::size_t>(ncomp));
  for (int i = 0; i < ncomp; ++i) {
    const CoefPlane& p = st.image.planes[static_cast<std::size_t>(i)];
    st.dc_samples[static_cast<std::size_t>(i)].assign(
        static_cast<std::size_t>(p.width_in_blocks) * static_cast<std::size_t>(p.height_in_blocks),
        DcSample{});
  }
  return true;
}

// Reads the picture a strip of block rows at a time (the last row repeated
// below the picture's end) and quantises each strip.
void QuantizeStrips(State& st) {
  jpeg_decompress_struct& d = st.d;
  const int ncomp = d.output_components;
  const int strip_rows = 8 * st.max_v;
  const std::size_t stride = static_cast<std::size_t>(st.width) * static_cast<std::size_t>(ncomp);
  st.strip.assign(stride * static_cast<std::size_t>(strip_rows), 0);
  st.rows.assign(static_cast<std::size_t>(strip_rows), nullptr);
  const int strips = (st.height + strip_rows - 1) / strip_rows;
  for (int s = 0; s < strips; ++s) {
    int got = 0;
    while (got < strip_rows && d.output_scanline < d.output_height) {
      JSAMPROW row = st.strip.data() + stride * static_cast<std::size_t>(got);
      got += static_cast<int>(jpeg_read_scanlines(&d, &row, 1));
    }
    for (int r = 0; r < strip_rows; ++r) {
      st.rows[static_cast<std::size_t>(r)] =
          st.strip.data() + stride * static_cast<std::size_t>(std::min(r, got - 1));
    }
    ProcessStrip(st, s, st.quantizers);
    // The model settles quickly: renewed after strips 1, 2, 4 and 8, then every 8th.
    if (st.adapt && ((s & (s + 1)) == 0 || (s + 1) % 8 == 0)) AdaptRateModel(st, s);
  }
  jpeg_finish_decompress(&d);
}

// Chooses the scans and writes the coefficients and the input's markers into st.out.
void WriteResult(const Options& o, State& st) {
  jpeg_compress_struct& c = st.c;
  st.scans = ChooseScans(st.image, o.optimize ? o.scans : ScanMode::kSequential);
  if (st.scans.progressive) {
    st.script.assign(st.scans.script.size(), jpeg_scan_info{});
    for (std::size_t s = 0; s < st.script.size(); ++s) {
      const ScanSpec& params = st.scans.script[s];
      jpeg_scan_info& info = st.script[s];
      info.comps_in_scan = static_cast<int>(params.components.size());
      for (std::size_t k = 0; k < params.components.size(); ++k)
        info.component_index[k] = params.components[k];
      info.Ss = params.Ss;
      info.Se = params.Se;
      info.Ah = params.Ah;
      info.Al = params.Al;
    }
    c.scan_info = st.script.data();
    c.num_scans = static_cast<int>(st.script.size());
  }
  // Start with room for the estimated size, so the buffer rarely has to grow.
  std::size_t guess = 65536 + static_cast<std::size_t>(
                                  std::max(st.scans.progressive_bytes, st.scans.sequential_bytes)) *
                                  5 / 4;
  for (const Marker& m : st.markers) guess += m.data.size() + 4;
  st.first_out = static_cast<unsigned char*>(std::malloc(guess));
  st.out = st.first_out;
  st.out_size = st.out ? guess : 0;
  jpeg_mem_dest(&c, &st.out, &st.out_size);
  jpeg_write_coefficients(&c, st.arrays.data());
  for (const Marker& m : st.markers) {
    jpeg_write_marker(&c, m.code, m.data.data(), static_cast<unsigned int>(m.data.size()));
  }
  jpeg_finish_compress(&c);
}

// Decodes the input, re-encodes it into st.out. Returns false after a fatal
// error, whose text is then in em.message.
bool Transcode(std::span<const std::uint8_t> input, const Options& o, State& st, ErrorManager& em) {
  st.d.err = &em.pub;
  st.c.err = &em.pub;
  if (setjmp(em.jump)) return false;
  jpeg_create_decompress(&st.d);
  st.d_created = true;
  jpeg_create_compress(&st.c);
  st.c_created = true;

  StartDecoding(input, st);
  ChooseLayout(o, st.d.output_components, st);
  SetUpCompressor(o, st);
  const std::array<AcCodeLengths, 2> example_lengths = ExampleAcLengths(st.c);
  SetUpQuantizers(o, st, example_lengths);
  SetUpTrellis(o, st, example_lengths);
  const bool dc_choice = SetUpDcChoice(o, st);
  QuantizeStrips(st);
  if (!st.dct.empty()) RunTrellis(o, st);
  if (dc_choice) RunDcChoice(o, st);
  WriteResult(o, st);
  return true;
}

}  // namespace

EncodeResult Reencode(std::span<const std::uint8_t> input, const Options& options) {
  EncodeResult r;
  State st;
  ErrorManager em;
  InitErrorManager(em, &st.warnings);
  const bool ok = Transcode(input, options, st, em);
  r.warnings = st.warnings;
  if (!ok) {
    r.err = Error::New(em.message);
    return r;
  }
  r.jpeg.assign(reinterpret_cast<const char*>(st.out), st.out_size);
  return r;
}

}  // namespace core::cjpeg
