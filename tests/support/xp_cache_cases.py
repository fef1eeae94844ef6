"""Element sets of the extended theory for the cache tests, shared with their child processes."""


def lines(
    ephemeris_type,
    mean_motion="15.50000000",
    inclination="51.6400",
    eccentricity="0006317",
    bstar="00000-0",
    agom="00000-0",
):
    def checksum(line):
        return str(sum(int(c) if c.isdigit() else c == "-" for c in line[:68]) % 10)

    l1 = f"1 25544U 98067A   24001.50000000  .00000000  {agom}  {bstar} {ephemeris_type}  999"
    l2 = f"2 25544 {inclination:>8} 208.9163 {eccentricity}  69.9862  25.2906 {mean_motion}10000"
    return l1 + checksum(l1), l2 + checksum(l2)
