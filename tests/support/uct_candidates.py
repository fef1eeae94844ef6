"""What the UCT survey tests read of a candidate: the objects its associated observations came
from, and how far its state lies from the first of those objects' truth."""

import numpy as np


def objects_and_error_km(candidate, survey):
    state = candidate.satellite.cartesian_state
    objects = sorted({survey.truth[i] for i in candidate.associated_observation_ids})
    truth = np.asarray(survey.truth_teme(objects[0], state.epoch)).reshape(-1)[:3]
    error = np.array([state.position.x, state.position.y, state.position.z]) - truth
    return objects, float(np.linalg.norm(error))
