"""Extended-theory element sets of one epoch, with the mean motion, drag, inclination and
ephemeris type as parameters."""

EPOCH = (60310, 43_200_000_000_000)  # 2024-01-01 12:00 UTC, the sets' epoch


def lines(ephemeris_type=4, mean_motion="15.50000000", bstar="00000-0", inclination="51.6400"):
    def checksum(line):
        return str(sum(int(c) if c.isdigit() else c == "-" for c in line[:68]) % 10)

    l1 = f"1 25544U 98067A   24001.50000000  .00000000  00000-0  {bstar} {ephemeris_type}  999"
    l2 = f"2 25544 {inclination:>8} 208.9163 0006317  69.9862  25.2906 {mean_motion}10000"
    return [l1 + checksum(l1), l2 + checksum(l2)]
