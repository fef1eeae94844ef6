"""An independent transcription of the greedy optimizer on hand-made instances: the slot search
with its indexed conflict probe, the exact depth-first search of the hard band with its urgency
keys and left-justified options, the urgency fallback and completion, then the soft band on each
task's earliest slot. Times are seconds (exact integers in the instances); looks carry no
pointing, so every slew angle is zero and a sensor's gap is its setup time alone.

Instances are lists: sensors [(id, gap)] (gap < 0: no steering, a zero gap), windows
[(sensor id, target id, [(start, end)])], requests [(target id, priority, look seconds (< 0: a
10 s sample), weight, allowlist or None)]."""

import bisect

NODE_LIMIT = 100_000
NO_SLOT = "no feasible slot within access windows (sensor occupied or insufficient room for duration plus slew gap)"
NO_WINDOW = "no feasible access window"
NOT_IN_ALLOWLIST = "no sensor in the request allowlist is available in the network"
RANK = {NO_SLOT: 3, NO_WINDOW: 2, NOT_IN_ALLOWLIST: 1}


class Instance:
    def __init__(self, sensors, windows, requests, cutoff=1):
        self.sensors = [(sid, max(gap, 0.0)) for sid, gap in sensors]
        self.windows = {(sid, tid): sorted(spans) for sid, tid, spans in windows}
        self.requests = requests
        self.cutoff = cutoff

    def eligible(self, task, j):
        allowed = self.requests[task][4]
        return allowed is None or self.sensors[j][0] in allowed

    def duration(self, task):
        seconds = self.requests[task][2]
        return 10.0 if seconds < 0 else seconds

    def pair(self, task, j):
        return self.windows.get((self.sensors[j][0], self.requests[task][0]))


def find_conflict(busy, probe_start, probe_end):
    """The indexed probe: the last run of equal block starts before the probe's end."""
    c = bisect.bisect_left([b for b, _ in busy], probe_end)
    if c == 0:
        return None
    block = busy[c - 1][0]
    k = c - 1
    latest = busy[k][1]
    while k > 0 and busy[k - 1][0] == block:
        k -= 1
        latest = max(latest, busy[k][1])
    return latest if latest > probe_start else None


def find_slot(windows, d, busy, gap, earliest=None):
    """The earliest (start, end) in the windows clear of the busy list, or a reason."""
    for start, end in windows:
        if earliest is not None:
            if end <= earliest:
                continue
            s = max(start, earliest)
        else:
            s = start
        while s + d <= end:
            conflict = find_conflict(busy, s - gap, s + d)
            if conflict is None:
                return s, s + d
            s = conflict + gap
    if earliest is None:
        return NO_WINDOW if not windows else NO_SLOT
    return NO_SLOT if any(end > earliest for _, end in windows) else NO_WINDOW


def reserve(busy, start, end, gap):
    busy.insert(bisect.bisect_left([b for b, _ in busy], start - gap), (start - gap, end))


def release(busy, block_start, end):
    k = bisect.bisect_left([b for b, _ in busy], block_start)
    while k < len(busy) and busy[k][0] == block_start:
        if busy[k][1] == end:
            del busy[k]
            return
        k += 1


def is_placeable(inst, task, j, timelines):
    windows = inst.pair(task, j)
    if not inst.eligible(task, j) or windows is None:
        return False
    return isinstance(find_slot(windows, inst.duration(task), timelines[j], inst.sensors[j][1]), tuple)


def best_placement(inst, task, timelines):
    """(start, sensor, end) of the earliest slot, the lower sensor on ties, or the kept reason."""
    reason = NOT_IN_ALLOWLIST if inst.requests[task][4] is not None else None
    best = None
    for j in range(len(inst.sensors)):
        if not inst.eligible(task, j):
            continue
        slot = find_slot(inst.pair(task, j) or [], inst.duration(task), timelines[j], inst.sensors[j][1])
        if isinstance(slot, tuple):
            if best is None or slot[0] < best[0]:
                best = (slot[0], j, slot[1])
        elif reason is None or RANK[slot] > RANK[reason]:
            reason = slot
    if best is not None:
        return best
    return reason if reason is not None else NO_WINDOW


def latest_start(inst, task):
    d = inst.duration(task)
    values = [
        end - d
        for j in range(len(inst.sensors))
        if inst.eligible(task, j)
        for start, end in inst.pair(task, j) or []
        if start + d <= end
    ]
    return max(values) if values else None


def options(inst, task, timelines):
    found = []
    d = inst.duration(task)
    for j, (_, gap) in enumerate(inst.sensors):
        windows = inst.pair(task, j)
        if not inst.eligible(task, j) or not windows:
            continue
        busy = timelines[j]
        anchors = sorted({start for start, _ in windows} | {end + gap for _, end in busy})
        slots = [find_slot(windows, d, busy, gap, anchor) for anchor in anchors]
        slots = sorted((s for s in slots if isinstance(s, tuple)), key=lambda s: s[0])
        previous = None
        for start, end in slots:
            if start != previous:
                found.append((start, j, end))
            previous = start
    return sorted(found, key=lambda o: (o[0], o[1]))


def greedy_schedule(inst):
    """Looks [(sensor id, target id, start, end)] by (sensor index, start) and unscheduled
    [(target id, reason)]: the hard band's in table order, then the soft band's."""
    n = len(inst.requests)
    hard = sorted((t for t in range(n) if inst.requests[t][1] <= inst.cutoff), key=lambda t: (inst.requests[t][1], t))
    soft = sorted(
        (t for t in range(n) if inst.requests[t][1] > inst.cutoff),
        key=lambda t: (-inst.requests[t][3], inst.requests[t][1], t),
    )
    empty = [[] for _ in inst.sensors]
    feasible = [t for t in hard if any(is_placeable(inst, t, j, empty) for j in range(len(inst.sensors)))]

    def urgency(t):
        latest = latest_start(inst, t)
        return (latest is not None, latest if latest is not None else 0.0, inst.requests[t][1], t)

    keys = {t: urgency(t) for t in feasible}
    timelines = [[] for _ in inst.sensors]
    stack = []
    nodes = [0]

    def place(t, option):
        start, j, end = option
        gap = inst.sensors[j][1]
        reserve(timelines[j], start, end, gap)
        stack.append((t, j, start, end, gap))

    def search(positions):
        if not positions:
            return True
        nodes[0] += 1
        if nodes[0] > NODE_LIMIT:
            return False
        if not all(any(is_placeable(inst, t, j, timelines) for j in range(len(inst.sensors))) for t in positions):
            return False
        chosen = min(positions, key=lambda t: keys[t])
        rest = [t for t in positions if t != chosen]
        for option in options(inst, chosen, timelines):
            place(chosen, option)
            if search(rest):
                return True
            t, j, start, end, gap = stack.pop()
            release(timelines[j], start - gap, end)
        return False

    if feasible and not search(list(feasible)):
        timelines = [[] for _ in inst.sensors]
        stack.clear()
        for t in sorted(feasible, key=lambda t: keys[t]):
            found = options(inst, t, timelines)
            if found:
                place(t, found[0])
        while True:
            placed = {entry[0] for entry in stack}
            left = [t for t in feasible if t not in placed]
            if not left:
                break
            found = options(inst, left[0], timelines)
            if not found:
                break
            place(left[0], found[0])

    run = [[] for _ in inst.sensors]
    looks = []
    for t, j, start, end, gap in stack:
        reserve(run[j], start, end, gap)
        looks.append((j, start, t, end))
    unscheduled = []
    placed = {entry[0] for entry in stack}
    for t in hard:
        if t not in placed:
            found = best_placement(inst, t, run)
            unscheduled.append((inst.requests[t][0], NO_SLOT if isinstance(found, tuple) else found))
    for t in soft:
        found = best_placement(inst, t, run)
        if isinstance(found, tuple):
            start, j, end = found
            reserve(run[j], start, end, inst.sensors[j][1])
            looks.append((j, start, t, end))
        else:
            unscheduled.append((inst.requests[t][0], found))
    looks.sort(key=lambda look: (look[0], look[1]))
    return [(inst.sensors[j][0], inst.requests[t][0], start, end) for j, start, t, end in looks], unscheduled


def native_columns(sensors, windows, requests):
    """The instance as the test-only module's hand-made-instance entries take it, column by column."""
    return [
        [sid for sid, _ in sensors],
        [gap for _, gap in sensors],
        [w[0] for w in windows],
        [w[1] for w in windows],
        [list(w[2]) for w in windows],
        [r[0] for r in requests],
        [(float(r[1]), r[2], r[3]) for r in requests],
        [r[4] for r in requests],
    ]
