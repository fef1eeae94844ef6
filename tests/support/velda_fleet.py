"""External observation records of a small sensor fleet with known per-sensor bias and noise, and
the residuals they should give, from python-sgp4 states and numpy geometry.

The element sets are Kozai mean elements that python-sgp4 initialises directly (WGS-72). Sites are
placed in TEME by norvane's own record conversion (checked against pyproj and astropy by the
ingestion tests); everything after that (states, ranges, light time, angles) is computed here."""

import math

import numpy as np
from sgp4.api import WGS72, Satrec

from norvane.schemas import velda_data_to_observations

C = 299792.458
MU_WGS72 = 398600.8
JD_MIDNIGHT = 2457754.5  # 2017-01-01T00:00:00 UTC
START_SECONDS = 6 * 3600  # the records' clock counts from 06:00 UTC
MEDIAN_EFFICIENCY = math.sqrt(math.pi / 2)  # standard error of a normal median / (sigma / sqrt(n))


def elset(satellite_id, a_km, inclination, raan, eccentricity, argp, mean_anomaly, **more):
    return {
        "id": f"elset-{satellite_id}",
        "satellite_id": satellite_id,
        "epoch": "2017-01-01T06:00:00Z",
        "type": "SGP4 with Kozai mean motion",
        "semi_major_axis": a_km,
        "inclination": inclination,
        "raan": raan,
        "eccentricity": eccentricity,
        "argument_of_perigee": argp,
        "mean_anomaly": mean_anomaly,
        "mean_motion_dot": 0.0,
        "mean_motion_dot_dot": 0.0,
        "b_star": 0.0,
        "ballistic_coefficient": 0.0,
        "srp_coefficient": 0.0,
        **more,
    }


ELSETS = [
    elset("sat-1", 6790.0, 51.6, 247.46, 0.0007, 130.5, 325.0),
    elset("sat-2", 7200.0, 98.0, 10.0, 0.001, 40.0, 100.0),
]

SITES = {
    "R1": (32.5, -106.6, 1.5),
    "R2": (-20.0, 140.0, 0.2),
    "R1b": (33.0, -107.0, 1.4),
    "T1": (20.7, -156.3, 3.0),
}


def site_keys(site):
    lat, lon, alt = SITES[site]
    return {"sensor_latitude": lat, "sensor_longitude": lon, "sensor_altitude": alt}


def epoch_text(nanoseconds):
    """The record text of 06:00 UTC plus `nanoseconds` (an int), with nine fraction digits."""
    total = START_SECONDS * 10**9 + int(nanoseconds)
    seconds, fraction = divmod(total, 10**9)
    return f"2017-01-01T{seconds // 3600:02d}:{seconds // 60 % 60:02d}:{seconds % 60:02d}.{fraction:09d}Z"


def satrec(record):
    deg = math.pi / 180.0
    sat = Satrec()
    no_kozai = math.sqrt(MU_WGS72 / record["semi_major_axis"] ** 3) * 60.0  # rad/min
    sat.sgp4init(
        WGS72, "a", 99999, 57754.25 - 33281.0, 0.0, 0.0, 0.0, record["eccentricity"],
        record["argument_of_perigee"] * deg, record["inclination"] * deg, record["mean_anomaly"] * deg, no_kozai,
        record["raan"] * deg,
    )  # fmt: skip
    return sat


def satellite_states(record, seconds):
    """TEME positions and velocities [km, km/s] at 06:00 UTC + `seconds`."""
    fr = (START_SECONDS + np.asarray(seconds, dtype=float)) / 86400.0
    error, r, v = satrec(record).sgp4_array(np.full(fr.shape, JD_MIDNIGHT), fr)
    assert not error.any()
    return r, v


def site_states(site, seconds):
    """TEME site positions and velocities at each epoch, as norvane places the site."""
    keys = site_keys(site)
    records = [
        {"id": "s", "epoch": epoch_text(round(s * 1e9)), "telescope_id": "s", "right_ascension": 0.0,
         "declination": 0.0, "angular_noise": 1.0, **keys}
        for s in seconds
    ]  # fmt: skip
    observations = velda_data_to_observations({"optical": records})
    origin = [o.topocentric_state.origin_state for o in observations]
    return np.array([tuple(s.position) for s in origin]), np.array([tuple(s.velocity) for s in origin])


def retarded(rho, v, iterations=60):
    """Line of sight to the light-time-retarded target, rows of rho and v."""
    tau = np.zeros(len(rho))
    for _ in range(iterations):
        tau = np.linalg.norm(rho - v * tau[:, None], axis=1) / C
    return rho - v * tau[:, None]


def radec(p):
    return np.arctan2(p[:, 1], p[:, 0]), np.arctan2(p[:, 2], np.hypot(p[:, 0], p[:, 1]))


def unit(alpha, delta):
    return np.stack([np.cos(delta) * np.cos(alpha), np.cos(delta) * np.sin(alpha), np.sin(delta)], axis=1)


def separation_deg(a, b):
    """Great-circle angle between rows of unit vectors [deg], well conditioned at small angles."""
    return np.degrees(np.arctan2(np.linalg.norm(np.cross(a, b), axis=1), np.einsum("ij,ij->i", a, b)))


class Fleet:
    """Records of one family for one sensor, with the residuals they carry by construction."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)

    def epochs(self, n, span_s=6 * 3600):
        return np.sort(self.rng.integers(0, span_s, n))

    def radar(self, sensor, n, range_bias, range_sigma, rate_bias, rate_sigma, satellites=ELSETS):
        seconds = self.epochs(n)
        site_r, site_v = site_states(sensor, seconds)
        which = self.rng.integers(0, len(satellites), n)
        records, range_res, rate_res = [], [], []
        for k, record in enumerate(satellites):
            r, v = satellite_states(record, seconds)
            mask = which == k
            rho, rho_dot = r[mask] - site_r[mask], v[mask] - site_v[mask]
            rng_true = np.linalg.norm(rho, axis=1)
            rate_true = np.einsum("ij,ij->i", rho, rho_dot) / rng_true
            d_range = range_bias + self.rng.normal(0.0, range_sigma, mask.sum())
            d_rate = rate_bias + self.rng.normal(0.0, rate_sigma, mask.sum())
            range_res.extend(d_range)
            rate_res.extend(d_rate)
            for s, rt, rr, dr, dd in zip(seconds[mask], rng_true, rate_true, d_range, d_rate):
                records.append({
                    "id": f"{sensor}-{len(records)}", "epoch": epoch_text(int(s) * 10**9), "antenna_id": sensor,
                    "satellite_id": record["satellite_id"], "range": float(rt + dr), "range_rate": float(rr + dd),
                    **site_keys(sensor),
                })  # fmt: skip
        return records, np.array(range_res), np.array(rate_res)

    def doa(self, primary, secondary, n, bias, sigma, satellites=ELSETS):
        seconds = self.epochs(n)
        r1, _ = site_states(primary, seconds)
        r2, _ = site_states(secondary, seconds)
        which = self.rng.integers(0, len(satellites), n)
        records, residuals = [], []
        lat1, lon1, alt1 = SITES[primary]
        lat2, lon2, alt2 = SITES[secondary]
        for k, record in enumerate(satellites):
            r, _ = satellite_states(record, seconds)
            mask = which == k
            true = (np.linalg.norm(r[mask] - r2[mask], axis=1) - np.linalg.norm(r[mask] - r1[mask], axis=1)) / C
            d = bias + self.rng.normal(0.0, sigma, mask.sum())
            residuals.extend(d)
            for s, t, dd in zip(seconds[mask], true, d):
                records.append({
                    "id": f"{primary}-doa-{len(records)}", "epoch": epoch_text(int(s) * 10**9),
                    "satellite_id": record["satellite_id"], "primary_antenna_id": primary,
                    "secondary_antenna_id": secondary, "tdoa": float(t + dd), "tdoa_noise": sigma,
                    "primary_sensor_latitude": lat1, "primary_sensor_longitude": lon1, "primary_sensor_altitude": alt1,
                    "secondary_sensor_latitude": lat2, "secondary_sensor_longitude": lon2,
                    "secondary_sensor_altitude": alt2,
                })  # fmt: skip
        return records, np.array(residuals)

    def optical(self, sensor, n, sigma_deg, satellites=ELSETS):
        """Angles with isotropic noise of `sigma_deg` per axis; returns the records and the
        great-circle separations [deg] from the light-time-retarded truth."""
        seconds = self.epochs(n)
        site_r, _ = site_states(sensor, seconds)
        which = self.rng.integers(0, len(satellites), n)
        records, separations = [], []
        for k, record in enumerate(satellites):
            r, v = satellite_states(record, seconds)
            mask = which == k
            alpha, delta = radec(retarded(r[mask] - site_r[mask], v[mask]))
            d_alpha = np.radians(self.rng.normal(0.0, sigma_deg, mask.sum())) / np.cos(delta)
            d_delta = np.radians(self.rng.normal(0.0, sigma_deg, mask.sum()))
            observed_alpha, observed_delta = alpha + d_alpha, delta + d_delta
            separations.extend(separation_deg(unit(alpha, delta), unit(observed_alpha, observed_delta)))
            for s, a, d in zip(seconds[mask], observed_alpha, observed_delta):
                records.append({
                    "id": f"{sensor}-{len(records)}", "epoch": epoch_text(int(s) * 10**9), "telescope_id": sensor,
                    "satellite_id": record["satellite_id"], "right_ascension": math.degrees(a) % 360.0,
                    "declination": math.degrees(d), "angular_noise": sigma_deg, **site_keys(sensor),
                })  # fmt: skip
        return records, np.array(separations)
