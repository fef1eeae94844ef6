"""An Earth-fixed observer as the access queries of the observation records lift it: its ITRF
position re-expressed in TEME every 60 s from the start (end the last sample), positions only,
so that between samples it moves along the chord."""

import numpy as np

from norvane.elements import CartesianState, CartesianVector
from norvane.enums import PerformancePriority, ReferenceFrame
from support.access_windows import epoch_at

SITE_ITRF = (4100.0, 2900.0, 3900.0)


def site_state(seconds=0.0):
    return CartesianState(epoch_at(seconds), ReferenceFrame.ITRF, CartesianVector(*SITE_ITRF), None)


class FixedObserver:
    """TEME positions at the 60 s samples from norvane's frame conversion, linear in between."""

    def __init__(self, span):
        self.t = np.append(np.arange(0.0, span, 60.0), span)
        rows = []
        for s in self.t:
            fixed = CartesianState(epoch_at(s), ReferenceFrame.ITRF, CartesianVector(*SITE_ITRF), None)
            p = fixed.to_reference_frame(ReferenceFrame.TEME, PerformancePriority.Balanced).position
            rows.append((p.x, p.y, p.z))
        self.p = np.array(rows)

    def __call__(self, seconds):
        s = np.clip(np.atleast_1d(np.asarray(seconds, dtype=float)), self.t[0], self.t[-1])
        return np.stack([np.interp(s, self.t, self.p[:, k]) for k in range(3)], axis=1)
