"""Sensors for the tests that host, gate or simulate with them."""

from norvane.bodies import Sensor


def sensor(sensor_id="s", fields=None, **more):
    """A Sensor with its id and the named fields set (noise sigmas, constraints, flags), given as
    a dictionary, as keywords or both; every other field keeps its default."""
    s = Sensor()
    s.id = sensor_id
    for name, value in {**(fields or {}), **more}.items():
        setattr(s, name, value)
    return s
