/*
 * Turns pair verdicts into candidate spans by greedy merging: compatible pairs become edges,
 * strongest first, and a union-find joins the components at an edge's two ends unless a check of
 * the configured strategy refuses. Under sky-based blocking, withheld pairs are completed before
 * the merge sets are filled, and every strategy but chaining judges more of them as merges need
 * them, adding to the same verdicts and counters. Finished components are sorted, optionally split
 * by a fit check and offered the ungrouped tracklets again, then scored and built into the report.
 * A refusal skips one merge, while a service error or a stop request ends the whole call. The
 * services are callbacks, which the install functions here bind to the evidence.
 */
#include "estimation/uct/span_assembly.hpp"

#include "estimation/uct/angular_check.hpp"
#include "estimation/uct/merge_verification.hpp"
#include "parallel/cancel.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <unordered_set>
#include <utility>

namespace nv {

// The switch has no default branch, so a compiler can warn when a new outcome is added without a
// counter; until it gets one, such an outcome would be counted nowhere.
void UCTVerificationTally::count(VerificationOutcome outcome) {
  switch (outcome) {
    case VerificationOutcome::Verified:
      ++verified;
      break;
    case VerificationOutcome::Unhypothesizable:
      ++unhypothesizable;
      break;
    case VerificationOutcome::EmptyRegion:
      ++empty_region;
      break;
    case VerificationOutcome::Unverifiable:
      ++unverifiable;
      break;
    case VerificationOutcome::Contradicted:
      ++contradicted;
      break;
  }
}

namespace {

using Clock = std::chrono::steady_clock;
using IndexPair = std::pair<std::size_t, std::size_t>;

constexpr std::int64_t NANOSECONDS_PER_DAY = 86'400'000'000'000;

// Puts the smaller index first, so that both orders of a pair lead to the same key in PairSet.
IndexPair ordered(std::size_t a, std::size_t b) { return a < b ? IndexPair{a, b} : IndexPair{b, a}; }

TimeSpan elapsed(Clock::time_point from, Clock::time_point to) { return elapsed_span(from, to); }

// Descending scores with an undefined score after every number: without it a NaN makes the
// comparison no strict weak order and the sort's behaviour undefined.
bool before_descending(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

// A set of unordered pairs of tracklet indices that grows while merges judge withheld pairs.
class PairSet {
 public:
  // `n` is the number of tracklets and must exceed every index added: the key is first * n +
  // second, which is unique only while second < n. With n = 10 the pairs (7, 3) and (3, 7) both
  // give 37.
  explicit PairSet(std::size_t n) : n_(n) {}
  void add(std::size_t a, std::size_t b) { pairs_.insert(key(a, b)); }
  bool contains(std::size_t a, std::size_t b) const { return pairs_.contains(key(a, b)); }
  bool empty() const { return pairs_.empty(); }

 private:
  std::uint64_t key(std::size_t a, std::size_t b) const {
    const IndexPair p = ordered(a, b);
    return static_cast<std::uint64_t>(p.first) * n_ + p.second;
  }
  std::uint64_t n_;
  std::unordered_set<std::uint64_t> pairs_;
};

// Pairs judged on demand per call grow from the first block to the last, so a merge that a
// contradiction refuses stops early while a large merge still reaches the pool's batch scorer;
// fixed sizes keep the judged pairs, and with them the counts, the same for any thread count.
constexpr std::size_t FIRST_WITHHELD_BLOCK = 16;
constexpr std::size_t LAST_WITHHELD_BLOCK = 4096;

// Whether a pair between the members of `a` and of `b` is judged incompatible, judging the
// withheld pairs between them that hold no verdict yet first. Every pair a call judges enters
// `scored` (verdicts and counts), `examined`, and when incompatible, `incompatible`.
std::expected<bool, Error> contradicted_after_judging(const MemberList& a, const MemberList& b, ScoredPairs& scored,
                                                      PairSet& incompatible, PairSet& examined,
                                                      const SpanAssemblyServices& services) {
  // The whole member product is walked before anything is judged, so an incompatibility already on
  // record refuses the merge without a service call. The pairs left in `open` keep the member
  // order, which makes the blocks below repeatable.
  std::vector<IndexPair> open;
  std::size_t looked = 0;
  for (std::size_t x : a) {
    for (std::size_t y : b) {
      // Two large components hold many pairs between them.
      if (parallel::stop_requested_at(looked++)) return std::unexpected(Error::failure("interrupted"));
      if (incompatible.contains(x, y)) return true;
      if (!examined.contains(x, y)) open.emplace_back(x, y);
    }
  }
  std::size_t block = FIRST_WITHHELD_BLOCK;
  // The step adds the block just used before doubling it, so the parts follow each other without
  // gap or overlap. 100 open pairs go out as 16, 32 and 52: the third block is 64 but is cut to
  // what remains.
  for (std::size_t from = 0; from < open.size(); from += block, block = std::min(2 * block, LAST_WITHHELD_BLOCK)) {
    const std::span<const IndexPair> part(open.data() + from, std::min(block, open.size() - from));
    auto judged = services.judge_withheld_pairs(part);
    if (!judged) return std::unexpected(judged.error());
    // The whole part is marked, including any pair that comes back without a verdict, so a later
    // merge neither asks for it nor counts it again.
    for (const auto& [x, y] : part) examined.add(x, y);
    bool refused = false;
    // The loop goes on after the first incompatible pair because the rest of the block has been
    // judged as well, and later merges can be refused from the set alone.
    for (const PairVerdict& v : judged->scored.verdicts) {
      if (v.kind != PairVerdictKind::Incompatible) continue;
      incompatible.add(v.first, v.second);
      refused = true;
    }
    // This must follow the loop above, which still reads the verdicts that are moved out here. It
    // runs before the refusal returns, so a refused merge still leaves its judged pairs in the
    // counts.
    move_to_verdicts(scored, std::move(*judged));
    if (refused) return true;
  }
  return false;
}

// Finds the root in one walk and, in a second, points each node on the path straight at it. With 3
// -> 2 -> 1 and 1 the root, both 3 and 2 have 1 as parent afterwards, which keeps later lookups
// short. A root is a node that is its own parent.
std::size_t find_root(std::vector<std::size_t>& parent, std::size_t i) {
  std::size_t root = i;
  while (parent[root] != root) root = parent[root];
  while (parent[i] != root) i = std::exchange(parent[i], root);
  return root;
}

// Needs at least one member, since it starts from the front. The result refers to a string inside
// `tracklets` and is valid only as long as that vector is left unchanged.
const std::string& smallest_member_id(const MemberList& members, const std::vector<Tracklet>& tracklets) {
  const std::string* best = &tracklets[members.front()].id;
  for (std::size_t m : members)
    if (tracklets[m].id < *best) best = &tracklets[m].id;
  return *best;
}

bool sky_based(const UCTPairBlocking& blocking) {
  return blocking.get_if<UCTPairBlocking::SkyRateTime>() || blocking.get_if<UCTPairBlocking::SkyRateTimeOrOrbitPole>();
}

// Tests up front that each callback the configuration will reach is present, so the merge loop can
// call them without a check of its own. The conditions here have to match those at the call sites:
// a strategy that starts using another service needs a line here too.
std::expected<void, Error> check_services(const GroupingEvidence& evidence, const UCTCandidateGroupingConfig& config,
                                          const SpanAssemblyServices& services) {
  using A = UCTSpanAssembly;
  const auto missing = [](const char* what) {
    return std::unexpected(Error::failure(std::string("span assembly lacks ") + what));
  };
  if (sky_based(config.blocking) && !services.complete_withheld_pairs) return missing("withheld-pair completion");
  // Chaining is exempt because it ignores contradictions and so never judges withheld pairs during
  // merging.
  if (sky_based(config.blocking) && !config.assembly.get_if<A::Chaining>() && !services.judge_withheld_pairs) {
    return missing("withheld-pair judgement");
  }
  if (config.assembly.get_if<A::FitCheckSplit>() && !(services.fit_check && services.evict_worst_members)) {
    return missing("the angular fit check");
  }
  if ((config.assembly.get_if<A::JointFitVerify>() || config.assembly.get_if<A::TimeOrderedVerify>()) &&
      !services.verify_merge) {
    return missing("merge verification");
  }
  if (config.leftover_recovery && evidence.hypothesis_clouds && !services.verify_merge) {
    return missing("merge verification for leftover recovery");
  }
  return {};
}

// What the verdicts say about one leftover against one span. Incompatible verdicts only set the
// flag and stay out of the sum and the count, so the mean covers the other verdicts alone. The
// anchor is the span member with the best score, which is later handed to the joint fit as the
// span's end of the pair.
struct LeftoverEvidence {
  double score_sum = 0.0;
  std::uint64_t judged = 0;
  std::size_t anchor = 0;
  double anchor_score = -INFINITY;
  bool contradicted = false;
};

// A span that passed the guards for one leftover; `span` is an index into the span list, which
// must keep its order until the joins are applied.
struct LeftoverCandidate {
  double mean = 0.0;
  std::size_t span = 0;
  std::size_t anchor = 0;
};

// A join that the fit has verified but that is not yet applied, since another leftover may claim
// the same span.
struct LeftoverJoin {
  std::size_t leftover = 0;
  std::size_t span = 0;
  double mean = 0.0;
};

// The second chance of the tracklets left ungrouped: each joins at most the one multi-tracklet
// span its judged verdicts favour clearly, when nothing in the span contradicts it, its fit epoch
// lies close enough to the span's window and a joint fit verifies the union. Every failed guard
// leaves it ungrouped. Returns the seconds spent verifying.
std::expected<double, Error> recover_leftovers(std::vector<MemberList>& spans, std::set<std::size_t>& ungrouped,
                                               const std::vector<PairVerdict>& verdicts, const PairSet& incompatible,
                                               const GroupingEvidence& evidence,
                                               const UCTCandidateGroupingConfig& config,
                                               const SpanAssemblyServices& services) {
  // The caller must have checked that recovery is configured, as the optional is read without a
  // test.
  const UCTLeftoverRecovery& recovery = *config.leftover_recovery;
  const std::vector<Tracklet>& tracklets = evidence.tracklets;
  // Spans of one member keep the NOT_IN_POOL mark, so a leftover can join an existing group but
  // cannot form a new pair with a lone tracklet.
  std::vector<std::size_t> span_of(tracklets.size(), NOT_IN_POOL);
  for (std::size_t s = 0; s < spans.size(); ++s)
    if (spans[s].size() >= 2)
      for (std::size_t m : spans[s]) span_of[m] = s;

  std::map<std::pair<std::size_t, std::size_t>, LeftoverEvidence> gathered;
  for (const PairVerdict& v : verdicts) {
    // Each verdict is read from both ends, because the leftover may be its first or its second
    // tracklet. At most one direction passes the test below, which wants one end ungrouped and the
    // other in a span.
    for (const auto& [x, y] : {std::pair{v.first, v.second}, std::pair{v.second, v.first}}) {
      if (!ungrouped.contains(x) || ungrouped.contains(y) || span_of[y] == NOT_IN_POOL) continue;
      auto [it, fresh] = gathered.try_emplace({x, span_of[y]});
      LeftoverEvidence& e = it->second;
      // Gives the anchor a valid span member from the start: a NaN score beats nothing, not even
      // the initial minus infinity, and would otherwise leave the anchor at index 0.
      if (fresh) e.anchor = y;
      if (v.kind == PairVerdictKind::Incompatible) {
        e.contradicted = true;
        continue;
      }
      e.score_sum += v.score;
      ++e.judged;
      if (v.score > e.anchor_score || (v.score == e.anchor_score && tracklets[y].id < tracklets[e.anchor].id)) {
        e.anchor = y;
        e.anchor_score = v.score;
      }
    }
  }

  const double max_extrapolation = recovery.max_extrapolation.in_seconds();
  std::map<std::size_t, std::vector<LeftoverCandidate>> candidates;
  for (const auto& [key, e] : gathered) {
    const auto [x, s] = key;
    if (e.contradicted || e.judged == 0 || !evidence.fits[x]) continue;
    // The span's window runs from its earliest first observation to its latest last one. Only the
    // front and back of each tracklet are read, so the observations must be in time order. A span
    // without observations has no window and is passed over.
    const ModifiedJulianDate* start = nullptr;
    const ModifiedJulianDate* end = nullptr;
    for (std::size_t m : spans[s]) {
      const auto& obs = tracklets[m].observations;
      if (obs.empty()) continue;
      if (!start || obs.front().epoch() < *start) start = &obs.front().epoch();
      if (!end || *end < obs.back().epoch()) end = &obs.back().epoch();
    }
    if (!start) continue;
    const ModifiedJulianDate& epoch = evidence.fits[x]->epoch;
    // Both differences are negative while the fit epoch lies inside the window; outside it, the
    // larger one is the distance to the nearer edge. An epoch 600 s before a window of 300 s gives
    // 600 and -900, so 600 is held against the limit. The negated comparison also turns away a
    // NaN.
    auto before = start->difference(epoch);
    if (!before) return std::unexpected(epoch_subtraction_error(before.error()));
    auto after = epoch.difference(*end);
    if (!after) return std::unexpected(epoch_subtraction_error(after.error()));
    if (!(std::fmax(before->in_seconds(), after->in_seconds()) <= max_extrapolation)) continue;
    candidates[x].push_back({e.score_sum / static_cast<double>(e.judged), s, e.anchor});
  }

  double seconds = 0.0;
  std::vector<LeftoverJoin> joins;
  for (auto& [x, list] : candidates) {
    std::stable_sort(list.begin(), list.end(), [&](const LeftoverCandidate& p, const LeftoverCandidate& q) {
      if (before_descending(p.mean, q.mean)) return true;
      if (before_descending(q.mean, p.mean)) return false;
      return smallest_member_id(spans[p.span], tracklets) < smallest_member_id(spans[q.span], tracklets);
    });
    // Two spans that fit about equally well give no clear choice. Means of 0.90 and 0.85 under a
    // margin of 0.10 leave the tracklet ungrouped, whereas a single candidate needs no margin. The
    // second-best span is not tried if the best one fails verification.
    if (list.size() >= 2 && list[0].mean - list[1].mean < config.ambiguity_score_margin) continue;
    const std::size_t single[] = {x};
    // Spans stay untouched in this loop, so each leftover is fitted against its span as it stood
    // before recovery, whatever the order of the leftovers. Only the time is handed back; these
    // outcomes do not enter the verification tally.
    const auto started = Clock::now();
    auto outcome =
        services.verify_merge(spans[list[0].span], single, list[0].anchor, x, recovery.gate_chi2, recovery.max_pairs);
    seconds += std::chrono::duration<double>(Clock::now() - started).count();
    if (!outcome) return std::unexpected(outcome.error());
    if (*outcome == VerificationOutcome::Verified) joins.push_back({x, list[0].span, list[0].mean});
  }

  // The order decides who gets in when two leftovers of one span exclude each other: the higher
  // mean goes first, then the smaller id, then the smaller index.
  std::stable_sort(joins.begin(), joins.end(), [&](const LeftoverJoin& p, const LeftoverJoin& q) {
    if (before_descending(p.mean, q.mean)) return true;
    if (before_descending(q.mean, p.mean)) return false;
    const int order = tracklets[p.leftover].id.compare(tracklets[q.leftover].id);
    if (order != 0) return order < 0;
    return p.leftover < q.leftover;
  });
  std::map<std::size_t, MemberList> received;
  for (const LeftoverJoin& join : joins) {
    MemberList& already = received[join.span];
    // The evidence gathered above compares a leftover with the span's original members only, so
    // leftovers that join the same span are checked against each other here. The one that came
    // later stays ungrouped.
    const bool clash = std::any_of(already.begin(), already.end(),
                                   [&](std::size_t r) { return incompatible.contains(r, join.leftover); });
    if (clash) continue;
    already.push_back(join.leftover);
    spans[join.span].push_back(join.leftover);
    ungrouped.erase(join.leftover);
  }
  for (const auto& [s, list] : received) {
    if (list.empty()) continue;
    // Appending broke the id order that assembly had given the members, so each span that received
    // a leftover is sorted again.
    std::stable_sort(spans[s].begin(), spans[s].end(),
                     [&](std::size_t p, std::size_t q) { return tracklets[p].id < tracklets[q].id; });
  }
  return seconds;
}

}  // namespace

// Splits the time into whole days and the remaining nanoseconds: 90,000 s become one day and
// 3,600,000,000,000 ns. A zero or negative interval gives a default TimeSpan, which also keeps a
// negative remainder out of the result.
TimeSpan elapsed_span(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  if (ns <= 0) return TimeSpan{};
  return TimeSpan{ns / nv::NANOSECONDS_PER_DAY, ns % nv::NANOSECONDS_PER_DAY};
}

// The callbacks hold a reference to `evidence`, which must therefore outlive `services`. The
// angular models are looked up at each call, so models set after the installation are still seen;
// without them the checks get an empty span.
void install_fit_check_services(SpanAssemblyServices& services, const GroupingEvidence& evidence) {
  const auto models = [&evidence]() -> std::span<const AngularModel> {
    if (evidence.angular_models) return *evidence.angular_models;
    return {};
  };
  services.fit_check = [&evidence, models](std::span<const std::size_t> members,
                                           double k_sigma) -> std::expected<std::optional<double>, Error> {
    auto check = studentized_fit_check(members, evidence.tracklets, models(), k_sigma);
    if (!check) return std::unexpected(check.error());
    // An empty optional means that the check gave no result, which the merge loop treats as a
    // refusal, unlike an error, which ends the assembly.
    if (!*check) return std::optional<double>{};
    return std::optional<double>((*check)->overall);
  };
  services.evict_worst_members = [&evidence, models](const MemberList& members, double k_sigma) {
    return evict_worst_members(members, evidence.tracklets, models(), k_sigma);
  };
}

// As with the fit check, `evidence` is captured by reference and has to stay alive while the
// service may be called.
void install_verification_service(SpanAssemblyServices& services, const GroupingEvidence& evidence) {
  services.verify_merge = [&evidence](std::span<const std::size_t> a, std::span<const std::size_t> b, std::size_t first,
                                      std::size_t second, double gate_chi2, std::uint64_t max_pairs) {
    return verify_merge_by_joint_fit(evidence, a, b, first, second, gate_chi2, max_pairs);
  };
}

// Merging is greedy, so this order shapes the result. Equal priorities are settled by the ids of
// the first and then of the second tracklet, which makes the order independent of how the pairs
// were scored, as long as ids differ; an undefined priority goes last.
void sort_merge_edges(std::vector<MergeEdge>& edges, const std::vector<Tracklet>& tracklets) {
  std::stable_sort(edges.begin(), edges.end(), [&](const MergeEdge& x, const MergeEdge& y) {
    if (before_descending(x.priority, y.priority)) return true;
    if (before_descending(y.priority, x.priority)) return false;
    const int first = tracklets[x.first].id.compare(tracklets[y.first].id);
    if (first != 0) return first < 0;
    return tracklets[x.second].id < tracklets[y.second].id;
  });
}

// `scored` and `ungrouped` are taken by value because both change on the way: judged pairs are
// added to the first, while the second gains ambiguous tracklets and failed spans and loses
// recovered ones.
std::expected<UCTCandidateGroupingReport, Error> assemble_candidate_spans(
    const GroupingEvidence& evidence, ScoredPairs scored, std::set<std::size_t> ungrouped,
    const UCTCandidateGroupingConfig& config, const SpanAssemblyServices& services, const SpanAssemblyTiming& timing) {
  using A = UCTSpanAssembly;
  const auto assembly_start = Clock::now();
  if (auto ok = check_services(evidence, config, services); !ok) return std::unexpected(ok.error());
  const std::vector<Tracklet>& tracklets = evidence.tracklets;
  const std::size_t n = tracklets.size();

  const bool checks_contradictions = !config.assembly.get_if<A::Chaining>();
  // Small compatible groups are completed up front; in larger ones contradiction-aware merges
  // judge the withheld pairs they need.
  const bool judges_withheld = sky_based(config.blocking) && checks_contradictions;
  // Has to come before the sets and edges are built, as they are filled once from the verdicts
  // present at that point.
  if (sky_based(config.blocking)) {
    if (auto done = services.complete_withheld_pairs(scored); !done) return std::unexpected(done.error());
  }

  // A stare of clutter scores millions of pairs: each pass over them looks at the flag as it goes.
  auto stopped = [looked = std::size_t{0}]() mutable { return parallel::stop_requested_at(looked++); };
  PairSet compatible(n), incompatible(n), examined(n);
  for (const PairVerdict& v : scored.verdicts) {
    if (stopped()) return std::unexpected(Error::failure("interrupted"));
    (v.kind == PairVerdictKind::Compatible ? compatible : incompatible).add(v.first, v.second);
    // Pairs that already have a verdict count as examined, so a merge does not judge them a second
    // time.
    if (judges_withheld) examined.add(v.first, v.second);
  }

  // Ambiguity: a tracklet whose two best neighbours score within the margin of each other is
  // left out, unless those two neighbours are themselves compatible (then either merge is fine).
  if (config.ambiguity_score_margin != 0.0) {
    std::vector<std::vector<std::pair<std::size_t, double>>> neighbours(n);
    for (const PairVerdict& v : scored.verdicts) {
      if (stopped()) return std::unexpected(Error::failure("interrupted"));
      if (v.kind != PairVerdictKind::Compatible) continue;
      neighbours[v.first].emplace_back(v.second, v.score);
      neighbours[v.second].emplace_back(v.first, v.score);
    }
    // If tracklet 5 scores 0.90 with 2 and 0.88 with 7 under a margin of 0.05, the gap of 0.02
    // leaves it out unless 2 and 7 are compatible. A NaN gap fails the comparison and so counts as
    // ambiguous. Only the two best neighbours matter.
    for (std::size_t i = 0; i < n; ++i) {
      auto& list = neighbours[i];
      if (list.size() < 2) continue;
      std::stable_sort(list.begin(), list.end(),
                       [](const auto& x, const auto& y) { return before_descending(x.second, y.second); });
      const double gap = list[0].second - list[1].second;
      if (gap >= config.ambiguity_score_margin) continue;
      if (!compatible.contains(list[0].first, list[1].first)) ungrouped.insert(i);
    }
  }

  // A component's members are stored at its root, and the list of any other index is empty.
  // Ungrouped tracklets start with an empty list and get no edges, so they cannot reach a span
  // through merging.
  std::vector<MemberList> members(n);
  for (std::size_t i = 0; i < n; ++i)
    if (!ungrouped.contains(i)) members[i].push_back(i);

  const auto* time_ordered = config.assembly.get_if<A::TimeOrderedVerify>();
  // The edges are copied out of the verdicts because merging may append to `scored.verdicts`.
  // Pairs judged during merging therefore create no edge of their own, but they can refuse a merge
  // and do count in the span scores.
  std::vector<MergeEdge> edges;
  for (const PairVerdict& v : scored.verdicts) {
    if (stopped()) return std::unexpected(Error::failure("interrupted"));
    if (v.kind != PairVerdictKind::Compatible || ungrouped.contains(v.first) || ungrouped.contains(v.second)) continue;
    double priority = v.score;
    if (time_ordered && evidence.fits[v.first] && evidence.fits[v.second]) {
      auto dt = evidence.fits[v.first]->epoch.difference(evidence.fits[v.second]->epoch);
      if (!dt) return std::unexpected(epoch_subtraction_error(dt.error()));
      // The decay changes only the order of merging, and the plain score is kept beside it. With a
      // decay of 3600 s, a score of 0.9 at 3600 s apart gets priority 0.33 and comes after a score
      // of 0.5 at the same epoch. Without both fits the plain score is used.
      priority = v.score * std::exp(-std::abs(dt->in_seconds()) / time_ordered->score_decay.in_seconds());
    }
    edges.push_back({priority, v.score, v.first, v.second});
  }
  sort_merge_edges(edges, tracklets);

  std::vector<std::size_t> parent(n);
  for (std::size_t i = 0; i < n; ++i) parent[i] = i;
  UCTVerificationTally tally;
  double verification_seconds = 0.0;
  // For each tracklet, the verified same-sensor merges in which it was the earlier end and those
  // in which it was the later end.
  std::vector<std::uint64_t> toward_later, toward_earlier;
  if (time_ordered) {
    toward_later.assign(n, 0);
    toward_earlier.assign(n, 0);
  }

  for (const MergeEdge& edge : edges) {
    // A merge may judge withheld pairs or fit the united members: the flag is read for each.
    if (parallel::stop_requested()) return std::unexpected(Error::failure("interrupted"));
    std::size_t ra = find_root(parent, edge.first), rb = find_root(parent, edge.second);
    // Earlier merges have already joined both ends, so the edge costs no fit and adds nothing to
    // the tally.
    if (ra == rb) continue;
    // These references stay with their lists even when `ra` and `rb` are swapped further down, so
    // sizes and ids must be read through them before the lists are moved.
    const MemberList& a = members[ra];
    const MemberList& b = members[rb];
    // The contradiction test comes ahead of the fits because one incompatible pair settles the
    // merge without them.
    if (judges_withheld && !a.empty() && !b.empty()) {
      auto contradicted = contradicted_after_judging(a, b, scored, incompatible, examined, services);
      if (!contradicted) return std::unexpected(contradicted.error());
      if (*contradicted) continue;
    } else if (checks_contradictions && !a.empty() && !b.empty() && !incompatible.empty()) {
      // With no withheld pairs to judge, the known incompatible pairs are enough. The assignment
      // inside the condition carries the result out of the inner loop so that the outer one can
      // stop too.
      bool contradicted = false;
      for (std::size_t x : a) {
        for (std::size_t y : b)
          if ((contradicted = incompatible.contains(x, y))) break;
        if (contradicted) break;
      }
      if (contradicted) continue;
    }
    if (const auto* fit = config.assembly.get_if<A::FitCheckSplit>()) {
      // The fit runs on a copy, so a refusal leaves both components as they were. With k_sigma = 3
      // a residual of 3.0 passes and 3.2 does not; a missing or NaN residual also refuses.
      MemberList united(a);
      united.insert(united.end(), b.begin(), b.end());
      auto residual = services.fit_check(united, fit->k_sigma);
      if (!residual) return std::unexpected(residual.error());
      if (!*residual || !(**residual <= fit->k_sigma)) continue;
    }
    std::size_t earlier = edge.first, later = edge.second;
    // True only under the time-ordered strategy, which is why `time_ordered` can be read below
    // without another test.
    const bool same_sensor = time_ordered && tracklets[edge.first].sensor_id == tracklets[edge.second].sensor_id;
    if (same_sensor) {
      if (compare_tracklets_by_fit_epoch(evidence, later, earlier)) std::swap(earlier, later);
      // Limits how many same-sensor links a tracklet may have in each time direction, before the
      // costly fit. With a limit of 1 and A, B, C in time order, a verified A-B blocks A-C, but
      // B-C is still possible because B has no later link yet.
      if (toward_later[earlier] >= time_ordered->max_same_sensor_degree ||
          toward_earlier[later] >= time_ordered->max_same_sensor_degree) {
        continue;
      }
    }
    const auto* joint = config.assembly.get_if<A::JointFitVerify>();
    if (joint || time_ordered) {
      const double gate = joint ? joint->gate_chi2 : time_ordered->gate_chi2;
      const std::uint64_t max_pairs = joint ? joint->max_pairs : time_ordered->max_pairs;
      const auto started = Clock::now();
      auto verdict = services.verify_merge(a, b, edge.first, edge.second, gate, max_pairs);
      verification_seconds += std::chrono::duration<double>(Clock::now() - started).count();
      if (!verdict) return std::unexpected(verdict.error());
      const VerificationOutcome outcome = *verdict;
      // Counts each attempted fit, while merges refused by earlier checks do not appear. A merge
      // that fails here may be tried again, and counted again, through another edge between the
      // same components.
      tally.count(outcome);
      if (outcome != VerificationOutcome::Verified) continue;
      if (same_sensor) {
        ++toward_later[earlier];
        ++toward_earlier[later];
      }
    }
    // The larger component absorbs the smaller; on equal sizes the one whose smallest id sorts
    // first absorbs, so the outcome does not depend on which end the edge named first.
    bool a_absorbs = a.size() > b.size();
    if (a.size() == b.size()) a_absorbs = smallest_member_id(a, tracklets) < smallest_member_id(b, tracklets);
    if (!a_absorbs) std::swap(ra, rb);
    // The absorbed root now points to the other, and its list must end up empty, since each
    // non-empty list becomes a span later. A moved-from vector has no guaranteed content, hence
    // the explicit clear.
    parent[rb] = ra;
    MemberList absorbed = std::move(members[rb]);
    members[rb].clear();
    members[ra].insert(members[ra].end(), absorbed.begin(), absorbed.end());
  }

  const auto by_id = [&](std::size_t x, std::size_t y) { return tracklets[x].id < tracklets[y].id; };
  std::vector<MemberList> spans;
  for (std::size_t i = 0; i < n; ++i) {
    if (members[i].empty()) continue;
    std::stable_sort(members[i].begin(), members[i].end(), by_id);
    spans.push_back(std::move(members[i]));
  }
  // Merging tested the total residual of each union; this second pass looks at the members of each
  // finished span and may break it into several parts, which replace it.
  if (const auto* fit = config.assembly.get_if<A::FitCheckSplit>()) {
    std::vector<MemberList> checked;
    for (const MemberList& span : spans) {
      auto parts = services.evict_worst_members(span, fit->k_sigma);
      if (!parts) return std::unexpected(parts.error());
      for (MemberList& part : *parts)
        if (!part.empty()) checked.push_back(std::move(part));
    }
    spans = std::move(checked);
  }
  // Reads the front of each span, which is possible because empty lists were dropped on both paths
  // above. The fixed order also fixes the span indices that recovery works with.
  std::stable_sort(spans.begin(), spans.end(),
                   [](const MemberList& x, const MemberList& y) { return x.front() < y.front(); });
  if (config.leftover_recovery && evidence.hypothesis_clouds) {
    auto seconds = recover_leftovers(spans, ungrouped, scored.verdicts, incompatible, evidence, config, services);
    if (!seconds) return std::unexpected(seconds.error());
    verification_seconds += *seconds;
  }

  // Built only now because splitting and recovery change the membership. Unlike the map inside
  // recovery, this one includes spans of one member.
  std::vector<std::size_t> span_of(n, NOT_IN_POOL);
  for (std::size_t s = 0; s < spans.size(); ++s)
    for (std::size_t m : spans[s]) span_of[m] = s;
  // A span scores as its weakest compatible pair: 0.9 and 0.7 give 0.7. Spans without such a pair,
  // single tracklets among them, keep 1.0, and fmin passes over a NaN score.
  std::vector<double> scores(spans.size(), 1.0);
  for (const PairVerdict& v : scored.verdicts) {
    if (v.kind != PairVerdictKind::Compatible) continue;
    const std::size_t s = span_of[v.first];
    if (s != NOT_IN_POOL && s == span_of[v.second]) scores[s] = std::fmin(scores[s], v.score);
  }

  UCTCandidateGroupingReport report;
  std::vector<const Tracklet*> pointers;
  for (std::size_t s = 0; s < spans.size(); ++s) {
    pointers.clear();
    for (std::size_t m : spans[s]) pointers.push_back(&tracklets[m]);
    auto span = build_candidate_span(pointers, scores[s]);
    if (span) {
      report.spans.push_back(std::move(*span));
    } else {
      // A span that cannot be built returns its tracklets to the ungrouped list, so they still
      // appear in the report.
      ungrouped.insert(spans[s].begin(), spans[s].end());
    }
  }
  std::stable_sort(report.spans.begin(), report.spans.end(), [](const UCTCandidateSpan& x, const UCTCandidateSpan& y) {
    if (x.start_epoch != y.start_epoch) return x.start_epoch < y.start_epoch;
    return x.id < y.id;
  });

  // The views point into `tracklets`, so sorting copies no strings; the index settles the order of
  // equal ids.
  std::vector<std::pair<std::string_view, std::size_t>> left;
  left.reserve(ungrouped.size());
  for (std::size_t i : ungrouped) left.emplace_back(tracklets[i].id, i);
  std::sort(left.begin(), left.end());
  report.ungrouped_tracklet_ids.reserve(left.size());
  for (const auto& [id, i] : left) report.ungrouped_tracklet_ids.emplace_back(id);

  // Read at the end so that the counts include withheld pairs judged during merging.
  report.compatible_pair_count = scored.compatible_count;
  report.incompatible_pair_count = scored.incompatible_count;
  report.cannot_judge_pair_count = scored.cannot_judge_count;
  if (config.assembly.get_if<A::JointFitVerify>() || time_ordered) report.verification = tally;

  const auto assembly_end = Clock::now();
  // The evidence and scoring times come from the caller. Verification runs inside assembly, so its
  // time is also part of the assembly stage and the stages must not be added up to get the
  // duration.
  report.stages.evidence = timing.evidence;
  report.stages.scoring = timing.scoring;
  report.stages.assembly = elapsed(assembly_start, assembly_end);
  report.stages.verification = TimeSpan::from_seconds(verification_seconds);
  report.duration = elapsed(timing.grouping_start, Clock::now());
  return report;
}

}  // namespace nv
