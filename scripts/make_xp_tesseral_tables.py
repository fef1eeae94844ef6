"""Writes src/propagation/xp/tesseral_tables.cpp: the power series of Kaula's eccentricity
functions G_lpq(e) and the closed forms of his inclination functions F_lmp(i) that the
resonance terms of the extended theory read, and the resonant (l, m, p, q) terms of each type.

Everything is computed in exact rational arithmetic and only rounded when printed.

Run: python scripts/make_xp_tesseral_tables.py [OUTPUT_FILE]
"""

import sys
from fractions import Fraction
from math import comb, factorial
from pathlib import Path

DEGREE = 27  # the series keep e^0 .. e^27

# (l, p, q) of the eccentricity functions written for each resonance type.
G_ENTRIES = {
    1: [
        (4, 0, -3),
        (3, 0, -2),
        (4, 0, -2),
        (3, 0, -1),
        (4, 0, -1),
        (4, 1, -1),
        (2, 0, 0),
        (3, 1, 0),
        (4, 1, 0),
        (3, 1, 1),
        (4, 1, 1),
        (4, 2, 1),
        (4, 1, 2),
        (3, 2, 2),
        (4, 2, 2),
        (3, 2, 3),
        (4, 2, 3),
        (4, 3, 3),
        (4, 2, 4),
        (3, 3, 4),
        (4, 3, 4),
    ],
    2: [
        (5, 0, -4),
        (4, 0, -3),
        (5, 0, -3),
        (3, 0, -2),
        (4, 0, -2),
        (5, 1, -2),
        (2, 0, -1),
        (4, 1, -1),
        (5, 1, -1),
        (3, 1, 0),
        (4, 1, 0),
        (5, 2, 0),
        (2, 1, 1),
        (4, 2, 1),
        (5, 2, 1),
        (3, 2, 2),
        (4, 2, 2),
        (5, 3, 2),
        (2, 2, 3),
        (4, 3, 3),
        (5, 3, 3),
        (3, 3, 4),
        (4, 3, 4),
        (5, 4, 4),
        (4, 4, 5),
        (5, 4, 5),
        (4, 4, 6),
        (5, 5, 6),
        (5, 5, 7),
    ],
    3: [
        (5, 0, -4),
        (4, 0, -3),
        (6, 1, -3),
        (3, 0, -2),
        (5, 1, -2),
        (4, 1, -1),
        (6, 2, -1),
        (3, 1, 0),
        (5, 2, 0),
        (4, 2, 1),
        (6, 3, 1),
        (3, 2, 2),
        (5, 3, 2),
        (4, 3, 3),
        (6, 4, 3),
        (3, 3, 4),
        (5, 4, 4),
        (4, 4, 5),
        (6, 5, 5),
    ],
    4: [
        (6, 0, -4),
        (5, 0, -3),
        (4, 0, -2),
        (6, 1, -2),
        (3, 0, -1),
        (5, 1, -1),
        (4, 1, 0),
        (6, 2, 0),
        (3, 1, 1),
        (5, 2, 1),
        (4, 2, 2),
        (6, 3, 2),
        (3, 2, 3),
        (5, 3, 3),
        (4, 3, 4),
        (6, 4, 4),
        (3, 3, 5),
        (5, 4, 5),
        (4, 4, 6),
        (6, 5, 6),
    ],
}


def lmp(pairs):
    return [(l, m, p) for (l, m, top) in pairs for p in range(top + 1)]


F_ENTRIES = {
    1: lmp([(2, 2, 2), (3, 1, 3), (3, 2, 2), (3, 3, 2), (4, 1, 3), (4, 2, 4), (4, 3, 2), (4, 4, 2)]),
    2: lmp([(2, 2, 2), (3, 2, 3), (4, 2, 4), (4, 4, 4), (5, 2, 5), (5, 4, 5)]),
    3: lmp([(3, 3, 3), (4, 3, 4), (5, 3, 4), (6, 3, 5)]),
}
F_ENTRIES[4] = F_ENTRIES[3]

# Resonant ratio k = l - 2p + q of each type as a function of the order m.
RATIO = {1: lambda m: m, 2: lambda m: m // 2, 3: lambda m: 1, 4: lambda m: 2}


# Power series in e, as lists of DEGREE + 1 fractions.
def mul(a, b):
    out = [Fraction(0)] * (DEGREE + 1)
    for i, x in enumerate(a):
        if x:
            for j in range(DEGREE + 1 - i):
                out[i + j] += x * b[j]
    return out


def const(c):
    return [Fraction(c)] + [Fraction(0)] * DEGREE


def add(*terms):
    return [sum(col, Fraction(0)) for col in zip(*terms)]


def scale(a, c):
    return [x * c for x in a]


def power(a, n):
    out = const(1)
    for _ in range(n):
        out = mul(out, a)
    return out


def gbinom(top, k):
    """Binomial coefficient with any integer (also negative) upper argument."""
    if k < 0:
        return 0
    num = 1
    for j in range(k):
        num *= top - j
    return Fraction(num, factorial(k))


def sqrt_one_minus_e2():
    out = [Fraction(0)] * (DEGREE + 1)
    for j in range(DEGREE // 2 + 1):
        c = Fraction(1)
        for r in range(j):
            c *= Fraction(1, 2) - r
        out[2 * j] = c / factorial(j) * (-1) ** j
    return out


ROOT = sqrt_one_minus_e2()
# beta = e / (1 + sqrt(1 - e^2)) = (1 - sqrt(1 - e^2)) / e
BETA = [-(ROOT[j + 1]) if j + 1 <= DEGREE else Fraction(0) for j in range(DEGREE + 1)]
BETA[0] = Fraction(0)
# e / (2 beta) = (1 + sqrt(1 - e^2)) / 2
HALF_E_OVER_BETA = scale(add(const(1), ROOT), Fraction(1, 2))


def eccentricity_series(l, p, q):
    """Kaula's G_lpq(e) as a power series through e^DEGREE, in its beta form."""
    if p <= l / 2:
        pp, qq = p, q
    else:
        pp, qq = l - p, -q
    x = scale(HALF_E_OVER_BETA, l - 2 * pp + qq)
    x_powers = [const(1)]
    total = [Fraction(0)] * (DEGREE + 1)
    beta2 = mul(BETA, BETA)
    for k in range(DEGREE // 2 + 2):
        hp = k + qq if qq > 0 else k
        hq = k if qq > 0 else k - qq
        while len(x_powers) <= max(hp, hq):
            x_powers.append(mul(x_powers[-1], x))
        pk = add(
            *[
                scale(x_powers[r], gbinom(2 * pp - 2 * l, hp - r) * Fraction((-1) ** r, factorial(r)))
                for r in range(hp + 1)
            ]
        )
        qk = add(*[scale(x_powers[r], gbinom(-2 * pp, hq - r) * Fraction(1, factorial(r))) for r in range(hq + 1)])
        total = add(total, mul(mul(pk, qk), power(beta2, k)))
    front = scale(mul(power(add(const(1), beta2), l), power(BETA, abs(q))), (-1) ** abs(q))
    return mul(front, total)


def inclination_monomials(l, m, p):
    """Kaula's F_lmp(i) as {(power of sin i, power of cos i): coefficient}."""
    k = (l - m) // 2
    out = {}
    for t in range(min(p, k) + 1):
        lead = Fraction(
            factorial(2 * l - 2 * t), factorial(t) * factorial(l - t) * factorial(l - m - 2 * t) * 2 ** (2 * l - 2 * t)
        )
        for s in range(m + 1):
            inner = 0
            for c in range(l - m - 2 * t + s + 1):
                if 0 <= p - t - c <= m - s:
                    inner += comb(l - m - 2 * t + s, c) * comb(m - s, p - t - c) * (-1) ** (c - k)
            if inner:
                key = (l - m - 2 * t, s)
                out[key] = out.get(key, 0) + lead * comb(m, s) * inner
    return {key: v for key, v in out.items() if v}


def resonant_terms(kind):
    f = set(F_ENTRIES[kind])
    return sorted(
        (l, m, p, q)
        for (l, p, q) in G_ENTRIES[kind]
        for (l2, m, p2) in f
        if (l2, p2) == (l, p) and l - 2 * p + q == RATIO[kind](m)
    )


def num(x):
    return repr(float(x))


def main():
    triples = sorted({t for v in G_ENTRIES.values() for t in v})
    lmps = sorted({t for v in F_ENTRIES.values() for t in v})
    lines = [
        "// Generated by scripts/make_xp_tesseral_tables.py; do not edit.",
        "// Kaula's eccentricity functions G_lpq(e) as power series through e^27, his unnormalised",
        "// inclination functions F_lmp(i) as sums of c sin^a(i) cos^b(i), and the resonant terms of each",
        "// resonance type, all derived in exact rational arithmetic.",
        '#include "propagation/xp/tesseral_tables.hpp"',
        "",
        "namespace nv::xp::detail {",
        "",
        f"const std::array<EccentricitySeries, {len(triples)}> eccentricity_series_table{{{{",
    ]
    for l, p, q in triples:
        coeffs = ", ".join(num(c) for c in eccentricity_series(l, p, q))
        lines.append(f"    {{{l}, {p}, {q}, {{{coeffs}}}}},")
    lines.append("}};")
    lines.append("")
    monomials = []
    index = []
    for l, m, p in lmps:
        terms = sorted(inclination_monomials(l, m, p).items())
        index.append((l, m, p, len(monomials), len(terms)))
        monomials.extend(terms)
    lines.append(f"const std::array<InclinationMonomial, {len(monomials)}> inclination_monomials{{{{")
    for (a, b), c in monomials:
        lines.append(f"    {{{num(c)}, {a}, {b}}},")
    lines.append("}};")
    lines.append("")
    lines.append(f"const std::array<InclinationFunction, {len(index)}> inclination_function_table{{{{")
    for l, m, p, first, count in index:
        lines.append(f"    {{{l}, {m}, {p}, {first}, {count}}},")
    lines.append("}};")
    lines.append("")
    for kind in (1, 2, 3, 4):
        terms = resonant_terms(kind)
        body = ", ".join(f"{{{l}, {m}, {p}, {q}}}" for (l, m, p, q) in terms)
        lines.append(f"const std::array<ResonantTerm, {len(terms)}> resonant_terms_{kind}{{{{{body}}}}};")
    lines.append("")
    for kind in (1, 2, 3, 4):
        body = ", ".join(f"{{{l}, {p}, {q}}}" for (l, p, q) in G_ENTRIES[kind])
        lines.append(f"const std::array<TableIndex, {len(G_ENTRIES[kind])}> eccentricity_entries_{kind}{{{{{body}}}}};")
    for kind in (1, 2, 3):
        body = ", ".join(f"{{{l}, {m}, {p}}}" for (l, m, p) in F_ENTRIES[kind])
        lines.append(f"const std::array<TableIndex, {len(F_ENTRIES[kind])}> inclination_entries_{kind}{{{{{body}}}}};")
    lines += ["", "}  // namespace nv::xp::detail", ""]
    out = (
        Path(sys.argv[1])
        if len(sys.argv) > 1
        else Path(__file__).resolve().parent.parent / "src/propagation/xp/tesseral_tables.cpp"
    )
    out.write_text("\n".join(lines))
    print(out, {k: len(resonant_terms(k)) for k in (1, 2, 3, 4)}, len(triples), len(lmps), len(monomials))


if __name__ == "__main__":
    main()
