/*
 * Holds the usage text and turns the argument list into Options. The last argument is taken as the
 * input file before any option is read, so an option whose value stands last loses it: "-quality
 * 67" reads 67 as the file and reports a missing value. The other arguments are scanned left to
 * right; each either sets a field or takes the next argument as its value, and a later setting
 * overrides an earlier one. The first bad argument stops parsing with an error naming it, and the
 * Options returned beside it may be partly filled.
 */
#include "tools/cjpeg_mod/options.h"

#include <charconv>

namespace core::cjpeg {

const char kUsage[] =
    "usage: cjpeg-mod [options] input.jpg > output.jpg\n"
    "  -quality N        quality 1..100 (default 75)\n"
    "  -optimize         optimised Huffman tables; allows progressive scans\n"
    "  -quant-baseline   limit quantisation values to 1..255\n"
    "  -sample HxV       luminance sampling factors, 1 or 2 each (default 2x2)\n"
    "  -quant-table N    0: usual example tables (default); 3: flat table for all components\n"
    "  -scans MODE       auto (default), sequential or progressive\n"
    "  -rdo-strength S   rate-distortion strength, 0 (rounding alone) to 10 (default 0.02)\n"
    "  -no-rdo           the same as -rdo-strength 0\n"
    "  -trellis          rate-distortion pass with the trellis (default)\n"
    "  -no-trellis       rate-distortion pass without the trellis\n"
    "  -trellis-params K=V,...  trellis settings: passes=N, alpha=A, chroma=GAIN:CUTOFF,\n"
    "                    mask=variance|contrast, gain=G, cmask=G, cap=FRACTION:FLOOR|off,\n"
    "                    window=N\n"
    "  -chroma-quant L,H with -quant-table 3: the chrominance table is table 3 times L\n"
    "                    at the lowest frequency rising to H at the highest (1 to 8\n"
    "                    each; default 1,6; 1,1: one table for all components)\n"
    "  -dc-rdo           DC levels chosen by rate and distortion along each component\n"
    "                    (default)\n"
    "  -no-dc-rdo        DC levels rounded\n"
    "  -dc-rdo-strength Y,C  strengths of -dc-rdo for luminance and chrominance\n"
    "                    (0 to 10 each; default 0.1,0.1)\n"
    "  -chroma-block-rdo chrominance blocks keep only their DC level where their AC\n"
    "                    levels cost more bits than they are worth\n"
    "  -no-chroma-block-rdo  every chrominance block keeps its AC levels (default)\n"
    "  -chroma-block-strength S  strength of -chroma-block-rdo (0 to 10; default 0.05)\n";

namespace {

// from_chars accepts no leading '+' or whitespace, and the end test rejects trailing text. When
// false is returned, out may already hold the leading number: "6x" writes 6.
bool ParseInt(std::string_view s, int& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Builds texts such as "bad quality: 0", which the tests compare exactly.
Error Bad(std::string_view what, std::string_view value) {
  return Error::New(std::string(what) + ": " + std::string(value));
}

// A number that is the whole text, within [lo, hi]; out is left alone otherwise.
bool ParseNumber(std::string_view text, float lo, float hi, float& out) {
  // The value is parsed into a local so that out keeps its old value on any failure. The range
  // test is written as a negation so that "nan", which from_chars accepts, fails both comparisons
  // and is rejected.
  float f = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      !(f >= lo && f <= hi))
    return false;
  out = f;
  return true;
}

// Two numbers "A,B", each within [lo, hi].
bool ParsePair(std::string_view text, float lo, float hi, float& a, float& b) {
  // The split is at the first comma, so "1,2,3" fails on "2,3", and ",2" fails on its empty first
  // part. a is written before b is checked, so "0.3,11" leaves 0.3 in a although false is
  // returned.
  const std::size_t comma = text.find(',');
  return comma != std::string_view::npos && ParseNumber(text.substr(0, comma), lo, hi, a) &&
         ParseNumber(text.substr(comma + 1), lo, hi, b);
}

}  // namespace

Result<Options> ParseOptions(std::span<const std::string_view> args) {
  Options o;
  // With no arguments, the defaults are returned together with the error.
  if (args.empty()) return {o, Error::New("no input file")};
  const std::string_view input = args.back();
  // A last argument that starts with '-' is an option with no file after it: "-optimize" gives "no
  // input file after the options: -optimize".
  if (input.empty() || input[0] == '-') return {o, Bad("no input file after the options", input)};
  o.input = std::string(input);

  // Every argument except the input file.
  const auto options = args.first(args.size() - 1);
  for (std::size_t i = 0; i < options.size(); ++i) {
    const std::string_view a = options[i];
    // value advances i past the argument it consumes, so the loop does not read it again as an
    // option. It is false when the option is the last one before the file.
    auto value = [&](std::string_view& out) {
      if (i + 1 >= options.size()) return false;
      out = options[++i];
      return true;
    };
    std::string_view v;
    if (a == "-optimize") {
      o.optimize = true;
    } else if (a == "-quant-baseline") {
      o.quant_baseline = true;
    } else if (a == "-no-rdo") {
      // This sets the same field as -rdo-strength, so whichever comes later wins.
      o.rdo_strength = 0;
    } else if (a == "-trellis") {
      o.trellis = true;
    } else if (a == "-no-trellis") {
      o.trellis = false;
    } else if (a == "-dc-rdo") {
      o.dc_rdo = true;
    } else if (a == "-no-dc-rdo") {
      o.dc_rdo = false;
    } else if (a == "-dc-rdo-strength") {
      if (!value(v)) return {o, Bad("missing value", a)};
      if (!ParsePair(v, 0, 10, o.dc_strength_luma, o.dc_strength_chroma))
        return {o, Bad("bad DC strengths", v)};
    } else if (a == "-chroma-block-rdo") {
      o.chroma_block_rdo = true;
    } else if (a == "-no-chroma-block-rdo") {
      o.chroma_block_rdo = false;
    } else if (a == "-chroma-block-strength") {
      if (!value(v)) return {o, Bad("missing value", a)};
      if (!ParseNumber(v, 0, 10, o.chroma_block_strength))
        return {o, Bad("bad chrominance block strength", v)};
    } else if (a == "-trellis-params") {
      if (!value(v)) return {o, Bad("missing value", a)};
      if (Error e = ParseTrellisParams(v, o.trellis_params)) return {o, e};
    } else if (a == "-rdo-strength") {
      if (!value(v)) return {o, Bad("missing value", a)};
      if (!ParseNumber(v, 0, 10, o.rdo_strength))
        return {o, Bad("bad rate-distortion strength", v)};
    } else if (a == "-chroma-quant") {
      if (!value(v)) return {o, Bad("missing value", a)};
      // The pair is parsed into locals so that chroma_low and chroma_high stay unchanged when
      // either number fails.
      float lo = 0, hi = 0;
      if (!ParsePair(v, 1, 8, lo, hi)) return {o, Bad("bad chrominance factors", v)};
      o.chroma_low = lo;
      o.chroma_high = hi;
    } else if (a == "-quality") {
      if (!value(v)) return {o, Bad("missing value", a)};
      // The range check runs after parsing, so on error quality may hold an out-of-range value;
      // Options is meant to be used only when no error is returned.
      if (!ParseInt(v, o.quality) || o.quality < 1 || o.quality > 100)
        return {o, Bad("bad quality", v)};
    } else if (a == "-sample") {
      if (!value(v)) return {o, Bad("missing value", a)};
      // Both factors must be 1 or 2; "11" has no 'x' and fails at the find.
      const std::size_t x = v.find('x');
      if (x == std::string_view::npos || !ParseInt(v.substr(0, x), o.sample_h) ||
          !ParseInt(v.substr(x + 1), o.sample_v) || o.sample_h < 1 || o.sample_h > 2 ||
          o.sample_v < 1 || o.sample_v > 2) {
        return {o, Bad("bad sampling factors", v)};
      }
    } else if (a == "-quant-table") {
      if (!value(v)) return {o, Bad("missing value", a)};
      // Only tables 0 and 3 are accepted.
      if (!ParseInt(v, o.quant_table) || (o.quant_table != 0 && o.quant_table != 3)) {
        return {o, Bad("unsupported quantisation table", v)};
      }
    } else if (a == "-scans") {
      if (!value(v)) return {o, Bad("missing value", a)};
      if (v == "auto") {
        o.scans = ScanMode::kAuto;
      } else if (v == "sequential") {
        o.scans = ScanMode::kSequential;
      } else if (v == "progressive") {
        o.scans = ScanMode::kProgressive;
      } else {
        return {o, Bad("bad scan mode", v)};
      }
    } else if (a.empty() || a[0] != '-') {
      return {o, Bad("more than one input file", a)};
    } else {
      return {o, Bad("unknown option", a)};
    }
  }
  // A default-constructed Error marks success.
  return {o, Error()};
}

}  // namespace core::cjpeg
