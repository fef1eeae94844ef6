"""An independent transcription of the filters' seeded random streams: the SplitMix64 step, the
uniform draw from its top 53 bits, the stream seed of (seed, draw counter) and the cosine-branch
Box-Muller normal, in plain Python integers and floats."""

import math

MASK = (1 << 64) - 1
INCREMENT = 0x9E3779B97F4A7C15


def mix(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


class Stream:
    def __init__(self, state):
        self.state = state & MASK

    def next(self):
        self.state = (self.state + INCREMENT) & MASK
        return mix(self.state)

    def uniform(self):
        return (self.next() >> 11) * 2.0**-53

    def normal(self):
        while True:
            u1 = self.uniform()
            u2 = self.uniform()
            if u1 > 1e-300:
                return math.cos(2.0 * math.pi * u2) * math.sqrt(-2.0 * math.log(u1))


def stream_seed(seed, counter):
    """The start of the stream opened when the draw counter reads `counter`."""
    return mix((seed + (counter + 1) * INCREMENT) & MASK)


def normals(seed, counter, count, dimension):
    """`count` vectors of standard normals drawn component by component from one stream."""
    stream = Stream(stream_seed(seed, counter))
    return [[stream.normal() for _ in range(dimension)] for _ in range(count)]
