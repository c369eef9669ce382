// upsample_nearest_neighbor, upsample_bilinear, resize_bilinear, resize_nearest_neighbor and
// resize (the last one or two axes to sizes from a shape tensor): the last two axes resampled. Each output row and column reads two source positions and a
// blend between them (nearest: one position), worked out once per axis.
#include <cmath>

#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

namespace {

// Describes one output index along an axis, which reads first and second and blends them. Nearest
// taps set both to one index with blend 0, so the same bilinear kernel just copies.
struct Tap {
  int64_t first = 0, second = 0;
  float blend = 0;  // weight of `second`
};
using Taps = std::vector<Tap>;

// Linear taps at the given (fractional) source positions, clamped to the axis.
Taps linearTaps(const std::vector<double>& positions, int64_t size) {
  Taps taps;
  for (double p : positions) {
    // The position is clamped to [0, size - 1], and hi is clamped to the last index. E.g. with
    // size 4, 2.3 gives {2, 3, 0.3}, 3.7 gives {3, 3, 0} and -0.25 gives {0, 1, 0}.
    p = std::clamp(p, 0.0, double(size - 1));
    const auto lo = int64_t(std::floor(p));
    const int64_t hi = std::min(lo + 1, size - 1);
    taps.push_back({lo, hi, float(p - double(lo))});
  }
  return taps;
}

// Nearest taps; `source` maps an output index to its input index.
template <typename Source>
Taps nearestTaps(int64_t out, int64_t size, Source source) {
  Taps taps;
  for (int64_t i = 0; i < out; ++i) {
    // Source indices outside the axis are clamped to its edges.
    const int64_t s = std::clamp<int64_t>(source(i), 0, size - 1);
    taps.push_back({s, s, 0});
  }
  return taps;
}

std::vector<double> linspace(double start, double end, int64_t n) {
  std::vector<double> v;
  // Gives n points from start to end inclusive; n = 1 gives start alone, which avoids dividing by
  // zero.
  for (int64_t i = 0; i < n; ++i) v.push_back(n == 1 ? start : start + (end - start) * double(i) / double(n - 1));
  return v;
}

// Source positions of `out` samples over an axis of `size` in one of the named modes.
std::vector<double> samplingPositions(OpContext& c, const std::string& mode, int64_t size, int64_t out) {
  // spacing is input pixels per output pixel. E.g. with size 4 and out 8, spacing is 0.5. DEFAULT
  // then gives 0, 0.5, ..., 3.5, OFFSET_CORNERS gives 0.25, 0.75, ..., 3.75, and UNALIGN_CORNERS
  // gives -0.25, 0.25, ..., 3.25.
  const double spacing = double(size) / double(out);
  std::vector<double> v;
  // Both corner modes put the first and last outputs at 0 and size - 1. With one output, STRICT
  // gives 0 and ALIGN gives the axis centre.
  if (mode == "STRICT_ALIGN_CORNERS") return linspace(0, double(size - 1), out);
  if (mode == "ALIGN_CORNERS") return out == 1 ? std::vector<double>{double(size - 1) / 2} : linspace(0, double(size - 1), out);
  if (mode == "DEFAULT") {
    for (int64_t i = 0; i < out; ++i) v.push_back(double(i) * spacing);
  } else if (mode == "OFFSET_CORNERS") {
    for (int64_t i = 0; i < out; ++i) v.push_back(0.5 * spacing + double(i) * spacing);
  } else if (mode == "UNALIGN_CORNERS") {
    for (int64_t i = 0; i < out; ++i) v.push_back(0.5 * spacing - 0.5 + double(i) * spacing);
  } else {
    // An unknown mode fails and leaves v empty.
    c.fail(CoreMLErrorCode::unsupportedOperation, "sampling_mode '" + mode + "' is not supported");
  }
  return v;
}

void resample(OpContext& c, Taps rows, Taps cols) {
  const mil::Shape& xs = c.shape("x");
  mil::Shape out = xs;
  // The output keeps x's leading axes and takes the tap counts as its last two axes.
  out[xs.size() - 2] = int64_t(rows.size());
  out[xs.size() - 1] = int64_t(cols.size());
  c.setOutput(0, kernelNode(c, {dense(c, "x")}, {xs}, out, [rows = std::move(rows), cols = std::move(cols)](const KernelArgs& a) {
                const mil::Shape& x = a.inShapes[0];
                const int64_t h = x[x.size() - 2], w = x[x.size() - 1];
                // All axes before the last two make up the plane count, and each plane is h * w
                // contiguous floats.
                const int64_t planes = mil::elementCount(x) / (h * w);
                float* dst = a.out;
                for (int64_t p = 0; p < planes; ++p) {
                  const float* src = a.in[0] + p * h * w;
                  for (const Tap& r : rows) {
                    const float* r0 = src + r.first * w;
                    const float* r1 = src + r.second * w;
                    for (const Tap& t : cols) {
                      // Blends along the row in both source rows, then between the two rows by the
                      // row tap's blend. Writing dst in this order matches out's row-major layout.
                      const float top = r0[t.first] + (r0[t.second] - r0[t.first]) * t.blend;
                      const float bottom = r1[t.first] + (r1[t.second] - r1[t.first]) * t.blend;
                      *dst++ = top + (bottom - top) * r.blend;
                    }
                  }
                }
              }), out);
}

// The spatial sizes of x and the output size a scale factor gives.
std::pair<int64_t, int64_t> planeSize(OpContext& c) {
  const mil::Shape& xs = c.shape("x");
  // Only the rank is checked; the last two axes are returned as height and width.
  if (xs.size() < 3) c.fail(CoreMLErrorCode::shapeMismatch, "x must have rank 3 or more");
  return {xs[xs.size() - 2], xs[xs.size() - 1]};
}

int64_t scaledSize(OpContext& c, int64_t size, double scale) {
  // E.g. size 5 with scale 1.5 gives 7. A scale that is not positive (NaN included), or a result
  // under 1, fails.
  const auto out = int64_t(std::floor(double(size) * scale));
  if (!(scale > 0) || out < 1) c.fail(CoreMLErrorCode::shapeMismatch, "scale factor gives an empty output");
  return out;
}

int64_t targetSize(OpContext& c, const char* param) {
  // A missing parameter reads as 0 and fails.
  const int64_t v = c.integer(param, 0);
  if (v < 1) c.fail(CoreMLErrorCode::shapeMismatch, std::string(param) + " must be positive");
  return v;
}

// Nearest taps at sampling positions: positions measured from pixel edges (DEFAULT,
// OFFSET_CORNERS) pick the pixel they fall in, those measured from pixel centres the closest.
Taps nearestAt(const std::string& mode, const std::vector<double>& positions, int64_t size) {
  const bool fromEdges = mode == "DEFAULT" || mode == "OFFSET_CORNERS";
  Taps taps;
  for (double p : positions) {
    // Edge-measured positions take the floor, and centre-measured ones round half up. E.g.
    // UNALIGN_CORNERS at -0.25 and 0.75 picks 0 and 1; DEFAULT at 0.5 picks 0.
    const auto s = std::clamp<int64_t>(int64_t(std::floor(fromEdges ? p : p + 0.5)), 0, size - 1);
    taps.push_back({s, s, 0});
  }
  return taps;
}

// resize's output sizes for the last `dims` axes: the trailing entries of `shape`, 0 keeping
// x's size; from the declared output when the shape is only known per prediction.
std::vector<int64_t> resizedSizes(OpContext& c, int64_t dims) {
  const mil::Shape& xs = c.shape("x");
  std::vector<int64_t> sizes(static_cast<size_t>(dims));
  if (c.isConstant("shape")) {
    const std::vector<int64_t> shape = c.ints("shape");
    // shape may hold anywhere from dims entries to rank(x) entries, and only its trailing dims
    // entries are read. E.g. shape {1, 3, 0, 64} with dims 2 gives {0, 64}, and the 0 then becomes
    // x's height.
    if (int64_t(shape.size()) < dims || shape.size() > xs.size())
      c.fail(CoreMLErrorCode::shapeMismatch, "shape must hold at least resized_dims and at most rank(x) sizes");
    for (int64_t i = 0; i < dims; ++i) sizes[size_t(i)] = shape[shape.size() - size_t(dims - i)];
  } else {
    // Without a constant shape, the sizes come from the declared output type, and a negative entry
    // there fails.
    const mil::Shape& declared = c.outputType().shape;
    if (declared.size() != xs.size()) c.fail(CoreMLErrorCode::shapeMismatch, "the output must have the rank of x");
    for (int64_t i = 0; i < dims; ++i) {
      sizes[size_t(i)] = declared[declared.size() - size_t(dims - i)];
      if (sizes[size_t(i)] < 0)
        c.fail(CoreMLErrorCode::unsupportedOperation, "resize needs its shape known at load or a fixed output shape");
    }
  }
  for (int64_t i = 0; i < dims; ++i) {
    int64_t& s = sizes[size_t(i)];
    if (s == 0) s = xs[xs.size() - size_t(dims - i)];
    if (s < 1) c.fail(CoreMLErrorCode::shapeMismatch, "resize sizes must be positive");
  }
  return sizes;
}

}  // namespace

void registerResample(exec::OpRegistry& r) {
  r.add({"resize", [](OpContext& c) {
           const mil::Shape& xs = c.shape("x");
           const int64_t dims = c.integer("resized_dims", -1);
           // dims 0 is allowed: both axes then get identity taps and x is copied unchanged.
           if (dims < 0 || dims > int64_t(xs.size())) c.fail(CoreMLErrorCode::shapeMismatch, "resized_dims must lie in [0, rank(x)]");
           if (dims > 2) c.fail(CoreMLErrorCode::unsupportedOperation, "resize over more than the last two axes is not supported");
           if (xs.size() < 2) c.fail(CoreMLErrorCode::shapeMismatch, "x must have rank 2 or more");
           const std::string interpolation = c.string("interpolation_mode", "LINEAR");
           const std::string mode = c.string("sampling_mode", "DEFAULT");
           if (interpolation != "LINEAR" && interpolation != "NEAREST_NEIGHBOR")
             c.fail(CoreMLErrorCode::unsupportedOperation, "interpolation_mode '" + interpolation + "' is not supported");
           const std::vector<int64_t> sizes = resizedSizes(c, dims);
           const int64_t h = xs[xs.size() - 2], w = xs[xs.size() - 1];
           // With dims 1, the single size is the width and the height stays h.
           const int64_t oh = dims == 2 ? sizes[0] : h, ow = dims >= 1 ? sizes.back() : w;
           auto axis = [&](int64_t size, int64_t out, bool resized) {
             // An axis left alone gets identity taps. sampling_mode is only checked for resized
             // axes, so dims 0 accepts any mode.
             if (!resized) return nearestTaps(size, size, [](int64_t i) { return i; });
             const std::vector<double> p = samplingPositions(c, mode, size, out);
             // NEAREST_NEIGHBOR uses nearestAt on the same positions that LINEAR would blend.
             return interpolation == "LINEAR" ? linearTaps(p, size) : nearestAt(mode, p, size);
           };
           resample(c, axis(h, oh, dims == 2), axis(w, ow, dims >= 1));
         }});

  r.add({"upsample_nearest_neighbor", [](OpContext& c) {
           const auto [h, w] = planeSize(c);
           const double sh = c.number("scale_factor_height", 1), sw = c.number("scale_factor_width", 1);
           // The source index is floor(i / scale). Size 3 with scale 2 gives 6 outputs reading 0,
           // 0, 1, 1, 2, 2; scale 1.5 gives 4 outputs reading 0, 0, 1, 2.
           auto by = [](double scale) { return [scale](int64_t i) { return int64_t(std::floor(double(i) / scale)); }; };
           resample(c, nearestTaps(scaledSize(c, h, sh), h, by(sh)), nearestTaps(scaledSize(c, w, sw), w, by(sw)));
         }, true});
  r.add({"upsample_bilinear", [](OpContext& c) {
           const auto [h, w] = planeSize(c);
           const bool alignCorners = c.boolean("align_corners", true);
           // align_corners defaults to true and wins over half_pixel_centers, whose default is its
           // opposite.
           const bool halfPixel = c.boolean("half_pixel_centers", !alignCorners);
           auto axis = [&](int64_t size, double scale) {
             const int64_t out = scaledSize(c, size, scale);
             std::vector<double> p;
             for (int64_t i = 0; i < out; ++i)
               p.push_back(alignCorners ? (out > 1 ? double(i) * double(size - 1) / double(out - 1) : 0.0)
                           : halfPixel  ? (double(i) + 0.5) / scale - 0.5
                                        : double(i) / scale);
             return linearTaps(p, size);
           };
           resample(c, axis(h, c.number("scale_factor_height", 1)), axis(w, c.number("scale_factor_width", 1)));
         }});
  r.add({"resize_bilinear", [](OpContext& c) {
           const auto [h, w] = planeSize(c);
           const std::string mode = c.string("sampling_mode", "DEFAULT");
           const int64_t oh = targetSize(c, "target_size_height"), ow = targetSize(c, "target_size_width");
           resample(c, linearTaps(samplingPositions(c, mode, h, oh), h), linearTaps(samplingPositions(c, mode, w, ow), w));
         }});
  r.add({"resize_nearest_neighbor", [](OpContext& c) {
           const auto [h, w] = planeSize(c);
           const int64_t oh = targetSize(c, "target_size_height"), ow = targetSize(c, "target_size_width");
           // The source index is the integer i * in / out, so in 3 and out 5 read 0, 0, 1, 1, 2;
           // sampling_mode is not read.
           auto ratio = [](int64_t in, int64_t out) { return [in, out](int64_t i) { return i * in / out; }; };
           resample(c, nearestTaps(oh, h, ratio(h, oh)), nearestTaps(ow, w, ratio(w, ow)));
         }, true});
}

}  // namespace parlwise::coreml::ops
