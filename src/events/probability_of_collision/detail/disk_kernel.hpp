// The integrand of the Foster disk integral at the nodes of one quadrature panel, evaluated
// together so that the sine, cosine, exponential and complementary error function run on the
// processor's vector registers; built once per instruction set and chosen at run time. Only
// plain arrays and pointers cross this interface, so the units compiled for wider instruction
// sets share no inline library code with the baseline build.
#pragma once

#include <atomic>
#include <string_view>

namespace nv::pc::detail {

// The Gauss-Kronrod 7-15 rule on [-1, 1] laid out on the lanes of one panel: lanes 0-6 the
// negative nodes, 7-13 the positive ones, 14 the centre, and lane 15 a pad of weight zero, so
// that a panel is a whole number of four- and eight-lane vectors.
inline constexpr int PANEL_LANES = 16;
inline constexpr double GK_NODES[8] = {0.991455371120812639206854697526329, 0.949107912342758524526189684047851,
                                       0.864864423359769072789712788640926, 0.741531185599394439863864773280788,
                                       0.586087235467691130294144845693013, 0.405845151377397166906606412076961,
                                       0.207784955007898467600689403773245, 0.0};
inline constexpr double GK_KRONROD_WEIGHTS[8] = {
    0.022935322010529224963732008058970, 0.063092092629978553290700663189204, 0.104790010322250183839876322541518,
    0.140653259715525918745189590510238, 0.169004726639267902826583426598550, 0.190350578064785409913256402421014,
    0.204432940075298892414161999234649, 0.209482141084727828012999174891714};
inline constexpr double GK_GAUSS_WEIGHTS[4] = {0.129484966168869693270611432679082, 0.279705391489276667901467771423780,
                                               0.381830050505118944950369775488975,
                                               0.417959183673469387755102040816327};

struct PanelLanes {
  double node[PANEL_LANES], kronrod[PANEL_LANES], gauss[PANEL_LANES];
};
inline constexpr PanelLanes PANEL = [] {
  PanelLanes p{};
  for (int j = 0; j < 7; ++j) {
    p.node[j] = -GK_NODES[j];
    p.node[7 + j] = GK_NODES[j];
    p.kronrod[j] = p.kronrod[7 + j] = GK_KRONROD_WEIGHTS[j];
    p.gauss[j] = p.gauss[7 + j] = j % 2 == 1 ? GK_GAUSS_WEIGHTS[j / 2] : 0.0;
  }
  p.kronrod[14] = GK_KRONROD_WEIGHTS[7];
  p.gauss[14] = GK_GAUSS_WEIGHTS[3];
  return p;
}();

// The weighted sums of one panel over the rule on [-1, 1] (the caller scales them by the half
// width): the Kronrod and Gauss values, Σ w|f| and Σ w|f - kronrod/2|.
struct PanelSums {
  double kronrod, gauss, absolute, spread;
};

// One quarter of the disk's outline (see foster.cpp): the angle is zero at the quarter's own end;
// from the tip of the chord axis (xi = R cos a, half-chord h = R sin a) or from the line xi = 0
// (xi = R sin a, h = R cos a).
struct QuarterDisk {
  double x0, y0, sigma1, sigma2, radius;
  bool from_centre;
};

// Which of the kernel's own elementary functions `elementary` evaluates (for their tests).
enum class Elementary { Sin, Cos, Exp, Erfc };

struct DiskKernel {
  // The sums of f(angle) = h φ(xi) (Φ((h - y0)/σ2) - Φ((-h - y0)/σ2)) over the panel's nodes
  // centre + half · node (angles in [0, π/4]), with φ(xi) = exp(-((xi - x0)/σ1)²/2) (the
  // constant factor is the caller's).
  void (*panel)(const QuarterDisk& quarter, double centre, double half, PanelSums& sums);
  // out[i] = f(x[i]) for the first n values, n a multiple of eight: sine and cosine on
  // [0, π/4], the exponential on (-inf, 0], erfc on [0, inf).
  void (*elementary)(Elementary f, const double* x, double* out, int n);
  const char* name;
};

const DiskKernel& disk_kernel_baseline();
const DiskKernel& disk_kernel_avx2();
const DiskKernel& disk_kernel_avx512();
// The widest kernel the running processor supports, unless a test forced one.
const DiskKernel& disk_kernel_best();
// The kernel "baseline", "avx2" or "avx512"; nullptr when the name is unknown or the processor lacks it.
const DiskKernel* disk_kernel_named(std::string_view name);
// Set by a test hook to run one kernel instead of the widest.
extern std::atomic<const DiskKernel*> forced_disk_kernel;

// erfc(x) = exp(-x²) Σ a_n t^n / (1 + 2x) with t = (x - ERFC_CENTRE) / (x + ERFC_CENTRE).
inline constexpr int ERFC_TERMS = 25;
inline constexpr double ERFC_CENTRE = 3.75;
extern const double ERFC_POLYNOMIAL[ERFC_TERMS];

}  // namespace nv::pc::detail
