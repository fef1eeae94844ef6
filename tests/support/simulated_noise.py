"""An independent transcription of the noise of simulated observations: 64-bit FNV-1a, the
SplitMix64 stream and the cosine branch of Box-Muller, seeded from (seed, epoch, sensor id,
target id)."""

import math

MASK = (1 << 64) - 1
FNV_OFFSET = 0xCBF29CE484222325
FNV_PRIME = 0x100000001B3
STREAM_BASIS = 0x52192D002E96EAF1


def fnv1a(data, state=FNV_OFFSET):
    for byte in data:
        state = ((state ^ byte) * FNV_PRIME) & MASK
    return state


def stream_state(seed, days, nanoseconds, sensor_id, target_id):
    words = [seed, days, nanoseconds, fnv1a(sensor_id.encode()), fnv1a(target_id.encode())]
    return fnv1a(b"".join((w & MASK).to_bytes(8, "little") for w in words), STREAM_BASIS)


class Stream:
    def __init__(self, state):
        self.state = state

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)

    def gaussian(self):
        while True:
            u1 = (self.next() >> 11) * 2.0**-53
            u2 = (self.next() >> 11) * 2.0**-53
            if u1 > 1e-300:
                return math.sqrt(-2.0 * math.log(u1)) * math.cos(2.0 * math.pi * u2)


def deviates(seed, days, nanoseconds, sensor_id, target_id, count):
    stream = Stream(stream_state(seed, days, nanoseconds, sensor_id, target_id))
    return [stream.gaussian() for _ in range(count)]
