"""An Earth-fixed observer as the access queries of the observation records lift it: its ITRF
position re-expressed in TEME every 60 s from the start (end the last sample), moving between
samples with the Earth's rotation."""

import numpy as np

from norvane.elements import CartesianState, CartesianVector
from norvane.enums import PerformancePriority, ReferenceFrame
from support.access_windows import Track, epoch_at

SITE_ITRF = (4100.0, 2900.0, 3900.0)


def site_state(seconds=0.0):
    return CartesianState(epoch_at(seconds), ReferenceFrame.ITRF, CartesianVector(*SITE_ITRF), None)


EARTH_ROTATION_RATE = 7.2921158553e-5  # rad/s, about the z axis TEME shares with the Earth


class FixedObserver:
    """TEME positions at the 60 s samples from norvane's frame conversion; in between, the cubic
    through neighbouring samples with the velocity ω × p of a point turning with the Earth, within
    micrometres of the arc (the chord falls up to 20 m inside it)."""

    def __init__(self, span):
        self.t = np.append(np.arange(0.0, span, 60.0), span)
        rows = []
        for s in self.t:
            fixed = CartesianState(epoch_at(s), ReferenceFrame.ITRF, CartesianVector(*SITE_ITRF), None)
            p = fixed.to_reference_frame(ReferenceFrame.TEME, PerformancePriority.Balanced).position
            rows.append((p.x, p.y, p.z))
        self.p = np.array(rows)

        self.v = EARTH_ROTATION_RATE * np.stack([-self.p[:, 1], self.p[:, 0], np.zeros(len(self.p))], axis=1)

    # The cubic Hermite lookup of the access tracks, over these knots.
    __call__ = Track.__call__
