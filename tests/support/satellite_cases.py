"""A satellite's sources: the near-Earth verification set as a TLE, a Cartesian state in low
orbit, and the same set as a mean-element dictionary."""

from norvane.elements import TLE, CartesianState, CartesianVector
from norvane.enums import ReferenceFrame
from support import sgp4_cases

NEAR = TLE(*sgp4_cases.NEAR)


def leo_state(epoch, frame=ReferenceFrame.TEME):
    return CartesianState(epoch, frame, CartesianVector(7000.0, 0.0, 0.0), CartesianVector(0.0, 7.5, 1.0))


def element_set(**changes):
    """Set 00005's mean elements as a dictionary."""
    payload = {
        "id": "es-1",
        "satellite_id": "sat-5",
        "satellite_name": "VANGUARD",
        "epoch": "2000-06-27T18:50:19.733568Z",
        "type": "SGP4 with Kozai mean motion",
        "semi_major_axis": NEAR.semi_major_axis,
        "inclination": 34.2682,
        "raan": 348.7242,
        "eccentricity": 0.1859667,
        "argument_of_perigee": 331.7664,
        "mean_anomaly": 19.3264,
        "mean_motion_dot": 0.00000023,
        "mean_motion_dot_dot": 0.0,
        "b_star": 0.28098e-4,
        "ballistic_coefficient": 0.5,
        "srp_coefficient": 0.02,
    }
    payload.update(changes)
    return payload
