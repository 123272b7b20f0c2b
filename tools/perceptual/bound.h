// How far from its input a lossy PNG or GIF result may be, as a butteraugli
// distance, before the route gives it up for the lossless result.
//
// 2.0 at the default and at any quality from 67 up: about twice the distance
// at which a careful viewer starts to notice a difference. On the benchmark
// corpus (bench/png_gif_damage.sh) the quantised diagrams, screenshots and
// icons measure 0.4 to 1.95, while the results that show damage (banding on
// flat gradients, a dithered photograph, soft shading squeezed into fewer
// colours, GIFs streaked by the lossy step) measure 2.08 to 15.9. A lower
// quality asks for smaller files at some visible cost, so the bound rises
// linearly to 4.0 at quality 10 and below; never further, since beyond about
// 4 a result no longer looks like the same picture.
#ifndef CORE_TOOLS_PERCEPTUAL_BOUND_H_
#define CORE_TOOLS_PERCEPTUAL_BOUND_H_

namespace core::perceptual {

constexpr double kDefaultBound = 2.0;
constexpr double kLowestQualityBound = 4.0;

// The bound for a quality of 1-100 (the upper end of the range asked for).
double BoundForQuality(int quality);

}  // namespace core::perceptual

#endif  // CORE_TOOLS_PERCEPTUAL_BOUND_H_
