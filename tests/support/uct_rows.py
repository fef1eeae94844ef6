"""Plain rows for the grouping stages' test entries of `_norvane_testing`: a tracklet fit as one
flat row of 39 floats and a hypothesis as one row of 46, with NaN for absent parts."""

import math

import numpy as np

NAN = math.nan
FRAMES = {"TEME": 0, "ITRF": 1, "PEF": 2, "J2000": 3, "GCRS": 4}
MODALITIES = {"OpticalAngles": 0, "Radar": 1, "Bistatic": 2, "AngleRates": 3, "RangeOnly": 4, "DopplerOnly": 5}
MU = 398600.4415
DEFAULT_BOUNDS = (150.0, 50000.0, 0.99, 5.0)


def fit_row(
    angles,
    rates,
    position,
    velocity=None,
    *,
    modality="OpticalAngles",
    epoch=(58200, 0),
    range_=None,
    frame="TEME",
    accelerations=None,
    ra_covariance=None,
    dec_covariance=None,
    observer_acceleration=None,
):
    def part(values, n):
        return [float(v) for v in np.ravel(values)] if values is not None else [NAN] * n

    row = [float(MODALITIES[modality]), float(epoch[0]), float(epoch[1])]
    row += [float(a) for a in angles] + [float(r) for r in rates]
    row += part(range_, 2) + part(position, 3) + part(velocity, 3) + [float(FRAMES[frame])]
    row += part(accelerations, 2) + part(ra_covariance, 9) + part(dec_covariance, 9)
    row += part(observer_acceleration, 3)
    assert len(row) == 39
    return row


def row_of_fit(fit):
    """The row of a norvane TrackletFit."""
    observer = fit.observer_state
    velocity = observer.velocity
    accelerations = None
    if fit.right_ascension_acceleration is not None and fit.declination_acceleration is not None:
        accelerations = (fit.right_ascension_acceleration, fit.declination_acceleration)
    acceleration = fit.observer_acceleration
    return fit_row(
        (fit.right_ascension, fit.declination),
        (fit.right_ascension_rate, fit.declination_rate),
        (observer.position.x, observer.position.y, observer.position.z),
        None if velocity is None else (velocity.x, velocity.y, velocity.z),
        modality=str(fit.modality).split(".")[-1],
        epoch=(fit.epoch.days, fit.epoch.nanoseconds),
        range_=fit.range,
        frame=str(observer.reference_frame).split(".")[-1],
        accelerations=accelerations,
        ra_covariance=fit.right_ascension_covariance,
        dec_covariance=fit.declination_covariance,
        observer_acceleration=None if acceleration is None else (acceleration.x, acceleration.y, acceleration.z),
    )


def hypothesis_row(state, covariance=None, weight=1.0, epoch=(58200, 0), frame="TEME"):
    """state: six values (NaN velocity for none); covariance: 6 x 6 or None for a 1 x 1."""
    cov = [NAN] * 36 if covariance is None else [float(v) for v in np.ravel(covariance)]
    return [float(epoch[0]), float(epoch[1]), float(FRAMES[frame])] + [float(v) for v in state] + cov + [float(weight)]


def split_hypothesis(row):
    """(epoch, frame code, state (6,), covariance (6, 6), weight) of an entry's hypothesis row."""
    row = np.asarray(row)
    return (int(row[0]), int(row[1])), int(row[2]), row[3:9], row[9:45].reshape(6, 6), float(row[45])


def line_of_sight(ra, dec, ra_rate=0.0, dec_rate=0.0):
    """u and its time derivative for coordinate rates."""
    ca, sa, cd, sd = math.cos(ra), math.sin(ra), math.cos(dec), math.sin(dec)
    u = np.array([cd * ca, cd * sa, sd])
    u_dot = np.array([-ra_rate * cd * sa - dec_rate * sd * ca, ra_rate * cd * ca - dec_rate * sd * sa, dec_rate * cd])
    return u, u_dot


def elements(r, v, mu=MU):
    """(a, e) of a state by the vis-viva energy and the eccentricity vector."""
    r, v = np.asarray(r, float), np.asarray(v, float)
    rn = np.linalg.norm(r)
    a = 1.0 / (2.0 / rn - v @ v / mu)
    e_vec = ((v @ v - mu / rn) * r - (r @ v) * v) / mu
    return a, float(np.linalg.norm(e_vec))
