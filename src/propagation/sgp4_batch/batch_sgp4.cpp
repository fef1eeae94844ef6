#include "propagation/sgp4_batch/batch_sgp4.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/allocation_failure.hpp"
#include "log/log.hpp"
#include "parallel/pool.hpp"
#include "propagation/sgp4/resonance.hpp"
#include "propagation/sgp4_batch/detail/batch_shared.hpp"
#include "propagation/sgp4_batch/detail/kernel.hpp"
#include "propagation/work_limits.hpp"

namespace nv::sgp4 {
namespace {

using detail::LOG_TARGET;

// Satellites per pass of the kernel: the inputs, outputs and scratch of one tile (some 130
// doubles per satellite) stay within the level-2 cache while the tile runs through the grid.
constexpr std::size_t TILE_SIZE = 512;

// The record fields the resonance walk reads, gathered from the arrays for one satellite.
struct ResonanceTerms {
  std::int32_t irez;
  double xfact, del1, del2, del3, d2201, d2211, d3210, d3222, d4410, d4422, d5220, d5232, d5421, d5433;
  double argpo, argpdot, gsto, no_unkozai, xlamo;
};

ResonanceTerms resonance_terms(const Sgp4ElementArrays& a, std::size_t i) {
  return {a.irez[i],  a.xfact[i], a.del1[i],    a.del2[i],  a.del3[i],       a.d2201[i], a.d2211[i],
          a.d3210[i], a.d3222[i], a.d4410[i],   a.d4422[i], a.d5220[i],      a.d5232[i], a.d5421[i],
          a.d5433[i], a.argpo[i], a.argpdot[i], a.gsto[i],  a.no_unkozai[i], a.xlamo[i]};
}

}  // namespace

// Minutes from the element epoch to a UTC grid epoch, from whole days and nanoseconds.
double sgp4_tsince_minutes(const ModifiedJulianDate& utc, const ModifiedJulianDate& element_epoch) {
  if (element_epoch.time_system() != utc.time_system()) {
    auto span = utc.difference(element_epoch);
    return span ? span->in_minutes() : std::numeric_limits<double>::quiet_NaN();
  }
  std::int64_t days = utc.days() - element_epoch.days();
  std::int64_t ns = utc.nanoseconds() - element_epoch.nanoseconds();
  if (ns < 0) {
    ns += NANOSECONDS_PER_DAY;
    days -= 1;
  }
  // TimeSpan::in_minutes inline, operation for operation: this runs per satellite and epoch.
  std::int64_t product;
  if (__builtin_mul_overflow(days, std::int64_t{86400}, &product))
    product = days < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return (static_cast<double>(ns) / 1e9 + static_cast<double>(product)) / 60.0;
}

namespace {

double minutes_since(const ModifiedJulianDate& utc, const ModifiedJulianDate& element_epoch) {
  return sgp4_tsince_minutes(utc, element_epoch);
}

// The kernel's pointer view of satellites [lo, lo + n) of a chunk's arrays.
detail::KernelView view_of(Sgp4ElementArrays& a, std::size_t lo, std::size_t n) {
  detail::KernelView v;
  v.count = n;
  v.isimp = a.isimp.data() + lo;
  v.irez = a.irez.data() + lo;
#define NV_POINT(name) v.name = a.name.data() + lo;
  NV_SGP4_BATCH_CONST_FIELDS(NV_POINT)
  NV_SGP4_BATCH_WRITTEN_FIELDS(NV_POINT)
  NV_SGP4_BATCH_OUTPUT_FIELDS(NV_POINT)
#undef NV_POINT
  v.status = a.status.data() + lo;
  return v;
}

// Chunks with fewer satellites than this run several epochs per pass (see ChunkRunner).
constexpr std::size_t FEW_SATELLITES = 64;

// Epochs whose outputs a tile keeps before handing them over together (see run_blocked): each
// satellite's states for them are then written one after another instead of one state in each
// of the tile's arcs per epoch, which leaves most of every cache line to be fetched again.
constexpr std::size_t EPOCHS_PER_BLOCK = 8;
// A block's rows (one epoch of a tile each) are this many doubles, one cache line, longer than
// the tile: at a tile of 512 a row is exactly 4 KiB, so the rows a satellite's states are read
// from would all fall into the same cache sets and evict one another on every read.
constexpr std::size_t BLOCK_ROW_PADDING = 8;

// The outputs of consecutive epochs of one tile: entry e * stride + i is satellite i at the
// e-th epoch.
struct EpochOutputs {
#define NV_FIELD(name) std::vector<double> name;
  NV_SGP4_BATCH_OUTPUT_FIELDS(NV_FIELD)
#undef NV_FIELD
  std::vector<std::int32_t> status;
};

// Runs the kernel over one chunk. `offsets(epoch, lo, n, t)` fills the offsets of satellites
// [lo, lo + n) at a grid epoch into t (false: the epoch's setup failed, skip it);
// `deliver(epoch, arrays, lane, lo, n)` takes the outputs and status of satellites [lo, lo + n)
// at that epoch from entries [lane, lane + n) of `arrays`.
//
// Many satellites go tile by tile, each tile through every epoch. A chunk of a few satellites
// without resonance (one satellite over many epochs, say) would leave the vector lanes empty,
// so its satellites are repeated across the lanes, one copy per epoch, and each pass covers
// several epochs: without resonance a state depends only on its own offset, so the values are
// the same.
class ChunkRunner {
 public:
  explicit ChunkRunner(Sgp4BatchChunk& chunk) : chunk_(chunk), kernel_(detail::kernel_best()) {
    const Sgp4ElementArrays& a = chunk.arrays;
    bool resonant = std::any_of(a.irez.begin(), a.irez.end(), [](std::int32_t r) { return r != 0; });
    if (a.count > 0 && a.count < FEW_SATELLITES && !resonant) {
      epochs_per_pass_ = std::max<std::size_t>(1, TILE_SIZE / a.count);
      std::vector<const satrec*> none;
      wide_ = Sgp4ElementArrays::from_records(none);
      wide_.count = epochs_per_pass_ * a.count;
      auto repeat = [&](const auto& from, auto& to) {
        to.reserve(wide_.count);
        for (std::size_t e = 0; e < epochs_per_pass_; ++e) to.insert(to.end(), from.begin(), from.end());
      };
      repeat(a.isimp, wide_.isimp);
      repeat(a.irez, wide_.irez);
#define NV_REPEAT(name) repeat(a.name, wide_.name);
      NV_SGP4_BATCH_CONST_FIELDS(NV_REPEAT)
      NV_SGP4_BATCH_WRITTEN_FIELDS(NV_REPEAT)
      NV_SGP4_BATCH_OUTPUT_FIELDS(NV_REPEAT)
#undef NV_REPEAT
      repeat(a.status, wide_.status);
      tile_ = wide_.count;
    } else {
      tile_ = std::min(TILE_SIZE, a.count);
    }
    constexpr std::size_t fields = 0
#define NV_COUNT(name) +1
        NV_SGP4_BATCH_SCRATCH_FIELDS(NV_COUNT)
#undef NV_COUNT
        ;
    storage_.assign(fields * tile_, 0.0);
    double* p = storage_.data();
#define NV_CARVE(name) \
  scratch_.name = p;   \
  p += tile_;
    NV_SGP4_BATCH_SCRATCH_FIELDS(NV_CARVE)
#undef NV_CARVE
    if (chunk.deep_space) rates_.resize(a.count);
  }

  // False for a chunk of few satellites, whose passes repeat them over consecutive epochs.
  bool tile_by_tile() const { return epochs_per_pass_ == 0; }

  // The tile-by-tile run with the outputs of up to epochs_per_block consecutive epochs kept and
  // handed over together: `offsets(epoch, lo, n, t)` as for run, but it records no failure;
  // `deliver_block(k0, count, live, outputs, stride, lo, n)` takes epochs [k0, k0 + count) of
  // satellites [lo, lo + n), live[e] false for an epoch whose offsets failed (not stepped).
  template <class Offsets, class DeliverBlock>
  void run_blocked(std::size_t epochs, Offsets&& offsets, DeliverBlock&& deliver_block) {
    Sgp4ElementArrays& a = chunk_.arrays;
    EpochOutputs block;
    const std::size_t stride = tile_ + BLOCK_ROW_PADDING;
#define NV_SIZE(name) block.name.resize(EPOCHS_PER_BLOCK* stride);
    NV_SGP4_BATCH_OUTPUT_FIELDS(NV_SIZE)
#undef NV_SIZE
    block.status.resize(EPOCHS_PER_BLOCK * stride);
    std::array<char, EPOCHS_PER_BLOCK> live{};
    for (std::size_t lo = 0; lo < a.count; lo += tile_) {
      std::size_t n = std::min(tile_, a.count - lo);
      detail::KernelView v = view_of(a, lo, n);
      prepare(v, n);
      for (std::size_t k0 = 0; k0 < epochs; k0 += EPOCHS_PER_BLOCK) {
        if (parallel::stop_requested()) return;
        const std::size_t count = std::min(EPOCHS_PER_BLOCK, epochs - k0);
        for (std::size_t e = 0; e < count; ++e) {
          live[e] = offsets(k0 + e, lo, n, v.t);
          if (!live[e]) continue;
          step(v, lo, n);
          const std::size_t at = e * stride;
#define NV_KEEP(name) std::copy_n(v.name, n, block.name.data() + at);
          NV_SGP4_BATCH_OUTPUT_FIELDS(NV_KEEP)
#undef NV_KEEP
          std::copy_n(v.status, n, block.status.data() + at);
        }
        deliver_block(k0, count, live.data(), block, stride, lo, n);
      }
    }
  }

  template <class Offsets, class Deliver>
  void run(std::size_t epochs, Offsets&& offsets, Deliver&& deliver) {
    if (epochs_per_pass_ > 0) {
      run_epochs_per_pass(epochs, offsets, deliver);
      return;
    }
    Sgp4ElementArrays& a = chunk_.arrays;
    for (std::size_t lo = 0; lo < a.count; lo += tile_) {
      std::size_t n = std::min(tile_, a.count - lo);
      detail::KernelView v = view_of(a, lo, n);
      prepare(v, n);
      for (std::size_t k = 0; k < epochs; ++k) {
        if (parallel::stop_requested()) return;
        if (!offsets(k, lo, n, v.t)) continue;
        step(v, lo, n);
        deliver(k, a, lo, lo, n);
      }
    }
  }

 private:
  template <class Offsets, class Deliver>
  void run_epochs_per_pass(std::size_t epochs, Offsets& offsets, Deliver& deliver) {
    std::size_t m = chunk_.arrays.count;
    detail::KernelView v = view_of(wide_, 0, wide_.count);
    prepare(v, wide_.count);
    std::vector<char> live(epochs_per_pass_);
    for (std::size_t k0 = 0; k0 < epochs; k0 += epochs_per_pass_) {
      if (parallel::stop_requested()) return;
      std::size_t count = std::min(epochs_per_pass_, epochs - k0);
      for (std::size_t e = 0; e < count; ++e) {
        live[e] = offsets(k0 + e, 0, m, v.t + e * m);
        // A failed setup leaves its lanes at a harmless offset; nothing is delivered from them.
        if (!live[e]) std::fill_n(v.t + e * m, m, 0.0);
      }
      step(v, 0, count * m);
      for (std::size_t e = 0; e < count; ++e)
        if (live[e]) deliver(k0 + e, wide_, e * m, 0, m);
    }
  }

  // (xke / no_unkozai)^(2/3) as the single step forms it; only resonant satellites change
  // their mean motion, and the walk recomputes theirs.
  void prepare(const detail::KernelView& v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      double ak = std::cbrt(v.xke[i] / v.no_unkozai[i]);
      scratch_.ak2[i] = ak * ak;
    }
  }

  void step(const detail::KernelView& v, std::size_t lo, std::size_t n) {
    std::fill_n(v.status, n, 0);
    if (!chunk_.deep_space) {
      kernel_.near_earth(v, scratch_, n);
    } else {
      kernel_.deep_space_secular(v, scratch_, n);
      resonance(lo, n);
      kernel_.deep_space_finish(v, scratch_, n);
    }
  }

  // One satellite at a time: the walk continues from the point the previous epoch reached.
  void resonance(std::size_t lo, std::size_t n) {
    Sgp4ElementArrays& a = chunk_.arrays;
    if (epochs_per_pass_ > 0) return;  // no resonant satellite in this chunk
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t j = lo + i;
      if (a.irez[j] == 0) continue;
      ResonanceTerms terms = resonance_terms(a, j);
      ResonancePoint p{a.atime[j], a.xli[j], a.xni[j]};
      ResonanceMean m = resonance_walk(terms, a.t[j], scratch_.nodem[i], scratch_.argpm[i], p, &rates_[j]);
      a.atime[j] = p.atime;
      a.xli[j] = p.xli;
      a.xni[j] = p.xni;
      scratch_.mm[i] = m.mm;
      scratch_.nm[i] = m.nm;
      double ak = std::cbrt(a.xke[j] / m.nm);
      scratch_.ak2[i] = ak * ak;
    }
  }

  Sgp4BatchChunk& chunk_;
  const detail::KernelTable& kernel_;
  std::size_t tile_ = 0;
  std::size_t epochs_per_pass_ = 0;  // 0: tile by tile
  Sgp4ElementArrays wide_;
  std::vector<double> storage_;
  detail::KernelScratch scratch_;
  std::vector<ResonanceRateCache> rates_;
};

// Entries [lo, hi) of a group, or, when `positions` is not empty, the group entries at
// positions[lo, hi).
struct ChunkPlan {
  bool deep_space;
  std::size_t lo, hi;
  std::span<const std::size_t> positions = {};
};

// Near-earth satellites in about eight chunks per pool thread, the deep-space range [d0, n) and
// the deep-space satellites the device handed back (`deep_extra`) in about four per thread, the
// near-earth satellites it handed back (`near_extra`) as the near-earth group. One chunk per thread would
// leave every other thread idle behind the slowest one whenever the machine is shared; the work-stealing pool balances
// the smaller ones.
constexpr std::size_t NEAR_EARTH_CHUNKS_PER_THREAD = 8;
constexpr std::size_t DEEP_SPACE_CHUNKS_PER_THREAD = 4;
std::vector<ChunkPlan> plan_chunks(std::size_t n_near, bool near_on_cpu, std::size_t d0, std::size_t n_deep,
                                   std::size_t threads, std::span<const std::size_t> deep_extra = {},
                                   std::span<const std::size_t> near_extra = {}) {
  std::vector<ChunkPlan> plans;
  threads = std::max<std::size_t>(threads, 1);
  if (near_on_cpu && n_near > 0) {
    std::size_t per = NEAR_EARTH_CHUNKS_PER_THREAD * threads;
    std::size_t s = std::max<std::size_t>(1, (n_near + per - 1) / per);
    for (std::size_t lo = 0; lo < n_near; lo += s) plans.push_back({false, lo, std::min(n_near, lo + s)});
  }
  if (!near_extra.empty()) {
    std::size_t m = near_extra.size();
    std::size_t per = NEAR_EARTH_CHUNKS_PER_THREAD * threads;
    std::size_t s = std::max<std::size_t>(1, (m + per - 1) / per);
    for (std::size_t lo = 0; lo < m; lo += s) plans.push_back({false, lo, std::min(m, lo + s), near_extra});
  }
  if (d0 < n_deep) {
    std::size_t m = n_deep - d0;
    std::size_t per = DEEP_SPACE_CHUNKS_PER_THREAD * threads;
    std::size_t s = std::max<std::size_t>(1, (m + per - 1) / per);
    for (std::size_t lo = d0; lo < n_deep; lo += s) plans.push_back({true, lo, std::min(n_deep, lo + s)});
  }
  if (!deep_extra.empty()) {
    std::size_t m = deep_extra.size();
    std::size_t per = DEEP_SPACE_CHUNKS_PER_THREAD * threads;
    std::size_t s = std::max<std::size_t>(1, (m + per - 1) / per);
    for (std::size_t lo = 0; lo < m; lo += s) plans.push_back({true, lo, std::min(m, lo + s), deep_extra});
  }
  return plans;
}

Sgp4BatchChunk make_chunk(const BatchSGP4& batch, const ChunkPlan& plan) {
  const Sgp4ElementArrays& group = plan.deep_space ? batch.deep_space : batch.near_earth;
  const std::vector<std::size_t>& indices = plan.deep_space ? batch.deep_space_indices : batch.near_earth_indices;
  if (!plan.positions.empty()) {
    const std::span<const std::size_t> positions = plan.positions.subspan(plan.lo, plan.hi - plan.lo);
    std::vector<std::size_t> chunk_indices;
    chunk_indices.reserve(positions.size());
    for (std::size_t p : positions) chunk_indices.push_back(indices[p]);
    return {group.gather(positions), std::move(chunk_indices), plan.deep_space};
  }
  return {group.slice(plan.lo, plan.hi), std::vector<std::size_t>(indices.begin() + plan.lo, indices.begin() + plan.hi),
          plan.deep_space};
}

}  // namespace

BatchSGP4 BatchSGP4::create(std::span<const BatchSGP4Member> members) {
  NV_INFO(LOG_TARGET, "Building BatchSGP4 from {} GP satellites", members.size());
  BatchSGP4 b;
  std::vector<std::pair<const satrec*, std::size_t>> near, deep;
  b.satellite_ids.reserve(members.size());
  b.element_epochs.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    const BatchSGP4Member& m = members[i];
    b.satellite_ids.push_back(m.satellite_id);
    b.element_epochs.push_back(m.element_epoch);
    (m.record->method == 'd' ? deep : near).emplace_back(m.record, i);
  }
  std::stable_sort(deep.begin(), deep.end(),
                   [](const auto& x, const auto& y) { return (x.first->irez != 0) < (y.first->irez != 0); });
  b.deep_space_non_resonant = static_cast<std::size_t>(
      std::count_if(deep.begin(), deep.end(), [](const auto& d) { return d.first->irez == 0; }));
  NV_INFO(LOG_TARGET, "BatchSGP4 partitioned: {} near-earth, {} deep-space ({} non-resonant)", near.size(), deep.size(),
          b.deep_space_non_resonant);
  auto fill = [](const auto& list, Sgp4ElementArrays& arrays, std::vector<std::size_t>& indices) {
    std::vector<const satrec*> records;
    records.reserve(list.size());
    indices.reserve(list.size());
    for (const auto& [rec, index] : list) {
      records.push_back(rec);
      indices.push_back(index);
    }
    arrays = Sgp4ElementArrays::from_records(records);
  };
  fill(near, b.near_earth, b.near_earth_indices);
  fill(deep, b.deep_space, b.deep_space_indices);
  return b;
}

BatchSGP4 BatchSGP4::create(std::span<const std::pair<std::string, const SGP4*>> pairs) {
  std::vector<BatchSGP4Member> members;
  members.reserve(pairs.size());
  for (const auto& [id, propagator] : pairs) members.push_back({id, &propagator->record(), propagator->epoch()});
  return create(members);
}

std::vector<ModifiedJulianDate> BatchSGP4::epoch_grid(const ModifiedJulianDate& start, const ModifiedJulianDate& end,
                                                      TimeSpan step) {
  std::vector<ModifiedJulianDate> grid;
  // Reserved from the span when it can be formed (bounded, in case the estimate is wild): the
  // grid of a long run would otherwise be copied at every growth.
  const auto span = end.difference(start);
  const double estimate = span ? std::ceil(span->in_seconds() / step.in_seconds()) + 1.0 : 0.0;
  if (estimate > 0.0) grid.reserve(static_cast<std::size_t>(std::min(estimate, 67108864.0)));
  for (ModifiedJulianDate e = start; e < end; e = e + step) grid.push_back(e);
  grid.push_back(end);
  return grid;
}

EpochSetup sgp4_batch_epoch_setup(const ModifiedJulianDate& epoch, ReferenceFrame frame) {
  EpochSetup setup;
  auto utc = epoch.to_system(TimeSystem::UTC);
  if (!utc) {
    setup.failure = "failed to convert epoch to UTC";
    return setup;
  }
  setup.utc = *utc;
  auto transform = frames::TEMEFrameTransform::create(*utc, frame);
  if (!transform) {
    setup.failure = transform.error().to_string();
    return setup;
  }
  setup.transform.emplace(*transform);
  return setup;
}

EpochSetups::EpochSetups(std::span<const ModifiedJulianDate> grid, ReferenceFrame frame)
    : grid_(grid), first_failure_(grid.size()) {
  const bool all_utc = std::all_of(grid.begin(), grid.end(),
                                   [](const ModifiedJulianDate& e) { return e.time_system() == TimeSystem::UTC; });
  if (frame == ReferenceFrame::TEME && all_utc) return;
  // Filled in place: a map would build every setup once more in a second array.
  per_epoch_.resize(grid.size());
  parallel::for_each(grid.size(), [&](std::size_t k) {
    // After a stop request the chunks end before reaching any epoch; the setups need not run.
    if (parallel::stop_requested()) return;
    per_epoch_[k] = sgp4_batch_epoch_setup(grid[k], frame);
  });
  const auto failed =
      std::find_if(per_epoch_.begin(), per_epoch_.end(), [](const EpochSetup& s) { return s.failure.has_value(); });
  first_failure_ = static_cast<std::size_t>(failed - per_epoch_.begin());
}

EphemerisKnots ArcBuffers::take() {
  // Each arc starts on a cache line, as the heap gives them.
  constexpr std::size_t LINE = 64;
  const std::size_t arc_bytes = (states_per_arc_ * 6 * sizeof(double) + LINE - 1) / LINE * LINE;
  std::lock_guard lock(mutex_);
  EphemerisKnots buffer;
  if (!free_.empty()) {
    buffer = std::move(free_.back());
    free_.pop_back();
    return buffer;
  }
  if (arc_bytes == 0) return buffer;
  if (region_arcs_ == 0) {
    const std::size_t per_region = std::max<std::size_t>(1, REGION_BYTES / arc_bytes);
    const std::size_t arcs = std::min(per_region, std::max<std::size_t>(arcs_left_, 1));
    // Map first: if it fails, the counts stay as they were and the next take (another worker's)
    // tries again instead of carving from a region that does not exist.
    region_ = BulkRegion::create(arcs * arc_bytes);
    region_arcs_ = arcs;
    arcs_left_ -= std::min(arcs_left_, arcs);
    region_next_ = 0;
  }
  buffer.adopt_region(region_, region_->data() + region_next_, states_per_arc_);
  region_next_ += arc_bytes;
  if (--region_arcs_ == 0) region_.reset();
  return buffer;
}

void ArcBuffers::retire(std::size_t index) {
  if (index < previous_.size() && previous_[index]) give(std::move(*previous_[index]));
}

void ArcBuffers::give(EphemerisKnots buffer) {
  const std::size_t room = buffer.capacity();
  if (room < states_per_arc_ || room - states_per_arc_ > states_per_arc_ / 4) return;
  buffer.reset_on_grid({}, 0, ReferenceFrame::TEME, 0);
  std::lock_guard lock(mutex_);
  free_.push_back(std::move(buffer));
}

Sgp4ChunkResult sgp4_batch_chunk(Sgp4BatchChunk chunk, std::span<const ModifiedJulianDate> grid,
                                 const EpochSetups& setups, std::span<const ModifiedJulianDate> element_epochs,
                                 ReferenceFrame frame, ArcBuffers* buffers) {
  Sgp4ChunkResult result;
  std::size_t n = chunk.arrays.count;
  // Epochs on a grid of whole nanoseconds are implied by it: each knot is then written as its
  // 48 bytes of position and velocity alone. Other grids keep their epochs knot by knot.
  const std::optional<std::int64_t> grid_step = EphemerisKnots::grid_step_of(grid);
  result.states.resize(n);
  for (auto& list : result.states) {
    if (buffers)
      list = buffers->take();
    else
      list.reserve(grid.size());
    // On a grid the arc is made at its full length and each knot written in place; otherwise
    // knots are appended with their epochs.
    if (!grid.empty()) list.reset_on_grid(grid.front(), grid_step.value_or(0), frame, grid_step ? grid.size() : 0);
  }
  result.squared_radius_bounds.assign(n, {std::numeric_limits<double>::infinity(), 0.0});
  if (n == 0) {
    result.indices = std::move(chunk.indices);
    return result;
  }
  std::vector<char> failed(n, 0);
  std::vector<ModifiedJulianDate> epochs;
  epochs.reserve(n);
  for (std::size_t index : chunk.indices) epochs.push_back(element_epochs[index]);
  auto fail = [&](std::size_t i, PropagationError error) {
    if (failed[i]) return;
    failed[i] = 1;
    result.failures.push_back({chunk.indices[i], std::move(error)});
    // The satellite's states are dropped at assembly; free their buffer now.
    EphemerisKnots dropped = std::move(result.states[i]);
    if (buffers) buffers->give(std::move(dropped));
  };

  ChunkRunner runner(chunk);
  // Fills the offsets of satellites [lo, lo + count) at grid epoch k; false when the epoch's
  // setup failed.
  auto fill_offsets = [&](std::size_t k, std::size_t lo, std::size_t count, double* t) {
    if (setups.failure(k)) return false;
    const ModifiedJulianDate& utc = setups.utc(k);
    for (std::size_t i = 0; i < count; ++i) t[i] = minutes_since(utc, epochs[lo + i]);
    return true;
  };
  auto setup_failure = [&](std::size_t k) { return PropagationError::invalid_sgp4_state(*setups.failure(k)); };
  // Satellite i's outcome at grid epoch k: its state stored, or its failure recorded.
  auto store = [&](std::size_t i, std::size_t k, std::int32_t status, double px, double py, double pz, double vx,
                   double vy, double vz) {
    if (status == 6) {
      // Below one Earth radius the state lies inside the Earth: a failure, as in the single step.
      fail(i, PropagationError::decayed_below_earth_radius());
      return;
    }
    if (status != 0) {
      fail(i, PropagationError::invalid_sgp4_state("batch propagation error"));
      return;
    }
    CartesianVector r{px, py, pz};
    CartesianVector v{vx, vy, vz};
    if (const frames::TEMEFrameTransform* transform = frame != ReferenceFrame::TEME ? setups.transform(k) : nullptr) {
      frames::Vector3 r_out, v_out;
      frames::Vector3 r_in{r.x, r.y, r.z}, v_in{v.x, v.y, v.z};
      transform->apply(r_in, &v_in, r_out, &v_out);
      r = CartesianVector::from_eigen(r_out);
      v = CartesianVector::from_eigen(v_out);
    }
    // Written past the cache: a whole arc far larger than the cache is not read back here.
    if (grid_step)
      result.states[i].stream_position_velocity(k, r.x, r.y, r.z, v.x, v.y, v.z);
    else
      result.states[i].push_back(CartesianState{grid[k], r, v, std::nullopt, frame});
    // The running bounds radius_bounds_of keeps, on the same stored position.
    auto& [lo, hi] = result.squared_radius_bounds[i];
    const double r2 = r.to_eigen().squaredNorm();
    if (r2 < lo) lo = r2;
    if (r2 > hi) hi = r2;
  };

  if (runner.tile_by_tile()) {
    // Each satellite's epochs in order, so its first failure is the one the epoch-by-epoch walk
    // meets first, a failed setup included.
    runner.run_blocked(grid.size(), fill_offsets,
                       [&](std::size_t k0, std::size_t count, const char* live, const EpochOutputs& out,
                           std::size_t stride, std::size_t lo, std::size_t tile) {
                         for (std::size_t i = 0; i < tile; ++i) {
                           const std::size_t s = lo + i;
                           for (std::size_t e = 0; e < count && !failed[s]; ++e) {
                             if (!live[e]) {
                               fail(s, setup_failure(k0 + e));
                               break;
                             }
                             const std::size_t l = e * stride + i;
                             store(s, k0 + e, out.status[l], out.pos_x[l], out.pos_y[l], out.pos_z[l], out.vel_x[l],
                                   out.vel_y[l], out.vel_z[l]);
                           }
                         }
                       });
  } else {
    // A pass may set up several epochs before delivering any of them, so a failed setup is not
    // charged to the satellites at once: one whose own state fails at an earlier epoch of the
    // same pass must keep that failure. Epochs from the first failed setup on are not stepped;
    // satellites still flying after the run take that setup's failure.
    const std::size_t first_failed_setup = setups.first_failure();
    auto offsets = [&](std::size_t k, std::size_t lo, std::size_t count, double* t) {
      return k < first_failed_setup && fill_offsets(k, lo, count, t);
    };
    auto deliver = [&](std::size_t k, const Sgp4ElementArrays& a, std::size_t lane, std::size_t lo, std::size_t count) {
      for (std::size_t i = lo; i < lo + count; ++i) {
        if (failed[i]) continue;
        const std::size_t l = lane + (i - lo);
        store(i, k, a.status[l], a.pos_x[l], a.pos_y[l], a.pos_z[l], a.vel_x[l], a.vel_y[l], a.vel_z[l]);
      }
    };
    runner.run(grid.size(), offsets, deliver);
    if (first_failed_setup < grid.size()) {
      const PropagationError error = setup_failure(first_failed_setup);
      for (std::size_t i = 0; i < n; ++i)
        if (!failed[i]) fail(i, error);
    }
  }
  // The streamed knots are complete before the arcs pass to another thread.
  EphemerisKnots::stream_fence();
  // A stopped run leaves its arcs short: none of them may pass for a result.
  if (parallel::stop_requested())
    for (std::size_t i = 0; i < n; ++i) fail(i, PropagationError::interrupted());
  if (buffers)
    for (std::size_t i = 0; i < n; ++i)
      if (!failed[i]) buffers->retire(chunk.indices[i]);
  result.indices = std::move(chunk.indices);
  return result;
}

std::vector<BatchSGP4Result> BatchSGP4::propagate(const ModifiedJulianDate& start, const ModifiedJulianDate& end,
                                                  TimeSpan step, DevicePreference device, ReferenceFrame frame,
                                                  std::span<EphemerisKnots* const> previous_arcs) const {
  std::size_t n = satellite_ids.size();
  std::vector<BatchSGP4Result> results;
  results.reserve(n);
  double step_seconds = step.in_seconds();
  if (!(step_seconds > 0.0)) {
    for (const std::string& id : satellite_ids)
      results.push_back({id, std::unexpected(PropagationError{PropagationErrorKind::InvalidStepSize,
                                                              fmt::format("{}", step_seconds)})});
    return results;
  }
  auto span = end.difference(start);
  double span_seconds = span ? span->in_seconds() : std::numeric_limits<double>::quiet_NaN();
  double epoch_estimate = std::max(0.0, std::ceil(span_seconds / step_seconds)) + 1.0;
  NV_INFO(LOG_TARGET, "BatchSGP4 propagating {} satellites over {:.2f} days ({} epochs, frame={})", n,
          span_seconds / 86400.0, epoch_estimate, reference_frame_name(frame));
  const std::uint64_t epochs = window_epoch_count(span_seconds, step_seconds);
  if (auto refusal = window_size_refusal(epochs, n)) {
    for (const std::string& id : satellite_ids)
      results.push_back({id, std::unexpected(PropagationError{PropagationErrorKind::Generic, *refusal})});
    return results;
  }
  return allocating([&] { return fmt::format("{} SGP4 states ({} satellites x {} epochs)", epochs * n, n, epochs); },
                    [&] { return propagate_grid(epoch_grid(start, end, step), device, frame, previous_arcs); });
}

std::vector<BatchSGP4Result> BatchSGP4::propagate_grid(std::vector<ModifiedJulianDate> grid, DevicePreference device,
                                                       ReferenceFrame frame,
                                                       std::span<EphemerisKnots* const> previous_arcs) const {
  const std::size_t n = satellite_ids.size();
  std::vector<BatchSGP4Result> results;

  std::vector<EphemerisKnots> states(n);
  std::vector<std::optional<PropagationError>> errors(n);
  // Set for the satellites the CPU chunks completed: each holds exactly the grid's epochs.
  std::vector<std::optional<std::pair<double, double>>> squared_bounds(n);

  // The device path takes the near-earth group and the non-resonant deep-space prefix or leaves
  // them; resonant satellites never run there. What a device leaves, declines or hands back runs
  // on the CPU under either preference, so a satellite's answer never depends on the device.
  // Only an explicit GPU request in a process without any GPU fails, per satellite.
  const GpuGroupsTaken taken = propagate_gpu(grid, device, frame, states, errors);
  bool cpu_near = !taken.near_earth;
  std::size_t deep_from = taken.deep_space ? deep_space_non_resonant : 0;
  if (device == DevicePreference::GPU && !taken.device_present) {
    if (cpu_near)
      for (std::size_t index : near_earth_indices)
        errors[index] = PropagationError{PropagationErrorKind::GpuUnavailable, ""};
    for (std::size_t j = deep_from; j < deep_space.count; ++j)
      errors[deep_space_indices[j]] = PropagationError{PropagationErrorKind::GpuUnsupportedSetting,
                                                       "SGP4 GPU did not handle this satellite subset"};
    cpu_near = false;
    deep_from = deep_space.count;
  }

  std::vector<ChunkPlan> plans =
      plan_chunks(near_earth.count, cpu_near, deep_from, deep_space.count, parallel::thread_count(),
                  taken.deep_space_handed_back, taken.near_earth_handed_back);
  if (!plans.empty()) {
    // Loads the Earth-orientation tables once before the workers need them.
    (void)frames::TEMEFrameTransform::create(grid.front(), frame);
    const EpochSetups setups(grid, frame);
    std::size_t cpu_arcs = 0;
    for (const ChunkPlan& plan : plans) cpu_arcs += plan.hi - plan.lo;
    ArcBuffers buffers(previous_arcs.size() == n ? previous_arcs : std::span<EphemerisKnots* const>{}, grid.size(),
                       cpu_arcs);
    std::vector<Sgp4ChunkResult> chunks = parallel::map(plans.size(), [&](std::size_t c) {
      return sgp4_batch_chunk(make_chunk(*this, plans[c]), grid, setups, element_epochs, frame, &buffers);
    });
    for (Sgp4ChunkResult& chunk : chunks) {
      for (Sgp4ChunkFailure& f : chunk.failures)
        if (!errors[f.index]) errors[f.index] = std::move(f.error);
      for (std::size_t i = 0; i < chunk.indices.size(); ++i) {
        states[chunk.indices[i]] = std::move(chunk.states[i]);
        squared_bounds[chunk.indices[i]] = chunk.squared_radius_bounds[i];
      }
    }
  }

  // Assembled on the pool: the grid metadata is the grid's own for every arc the CPU chunks
  // completed, and their radius bounds are at hand, so those arcs are not read again.
  const UniformGrid grid_metadata = uniform_grid_of(grid);
  results = parallel::map(n, [&](std::size_t i) -> BatchSGP4Result {
    if (errors[i]) return {satellite_ids[i], std::unexpected(std::move(*errors[i]))};
    if (squared_bounds[i] && !states[i].empty()) {
      const auto [lo, hi] = *squared_bounds[i];
      return {satellite_ids[i], Ephemeris::from_states_with_metadata(satellite_ids[i], std::move(states[i]),
                                                                     grid_metadata, {std::sqrt(lo), std::sqrt(hi)})};
    }
    auto ephemeris = Ephemeris::from_knots_placeholder_norad(satellite_ids[i], std::move(states[i]));
    if (!ephemeris)
      return {satellite_ids[i],
              std::unexpected(PropagationError{PropagationErrorKind::MissingSatelliteState, satellite_ids[i]})};
    return {satellite_ids[i], std::move(*ephemeris)};
  });
  const auto failed = static_cast<std::size_t>(
      std::count_if(results.begin(), results.end(), [](const BatchSGP4Result& r) { return !r.outcome; }));
  if (failed > 0)
    NV_WARN(LOG_TARGET, "BatchSGP4 propagation complete: {}/{} satellites succeeded, {} skipped", n - failed, n,
            failed);
  else
    NV_INFO(LOG_TARGET, "BatchSGP4 propagation complete: all {} satellites succeeded", n);
  return results;
}

double sgp4_batch_kernel_checksum(const BatchSGP4& batch, const ModifiedJulianDate& start,
                                  const ModifiedJulianDate& end, TimeSpan step) {
  if (!(step.in_seconds() > 0.0)) return 0.0;
  std::vector<ModifiedJulianDate> grid = BatchSGP4::epoch_grid(start, end, step);
  std::vector<ModifiedJulianDate> utc;
  utc.reserve(grid.size());
  for (const auto& e : grid) utc.push_back(e.to_system(TimeSystem::UTC).value_or(e));
  std::vector<ChunkPlan> plans =
      plan_chunks(batch.near_earth.count, true, 0, batch.deep_space.count, parallel::thread_count());
  std::vector<double> sums = parallel::map(plans.size(), [&](std::size_t c) {
    Sgp4BatchChunk chunk = make_chunk(batch, plans[c]);
    std::vector<ModifiedJulianDate> epochs;
    for (std::size_t index : chunk.indices) epochs.push_back(batch.element_epochs[index]);
    double sum = 0.0;
    ChunkRunner runner(chunk);
    runner.run(
        grid.size(),
        [&](std::size_t k, std::size_t lo, std::size_t count, double* t) {
          for (std::size_t i = 0; i < count; ++i) t[i] = minutes_since(utc[k], epochs[lo + i]);
          return true;
        },
        [&](std::size_t, const Sgp4ElementArrays& a, std::size_t lane, std::size_t, std::size_t count) {
          for (std::size_t l = lane; l < lane + count; ++l)
            if (a.status[l] == 0) sum += a.pos_x[l] + a.pos_y[l] + a.pos_z[l];
        });
    return sum;
  });
  double total = 0.0;
  for (double s : sums) total += s;
  return total;
}

}  // namespace nv::sgp4
