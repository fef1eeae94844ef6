"""Writes formation_digests.json: the fingerprint and count of the tracklets each strategy forms
from a table of ordinary skies (support.cascade_skies and a small simulated night). First written
with the all-pairs search of every frame that the spatial index replaced, whose tracklets the
index matched entry for entry; rewrite it only when a change to what the strategies form is meant,
and read the entries it changes.

Run from the repository root:  .venv/bin/python tests/data/tracklets/make_formation_digests.py"""

import json
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent))

from support import formation_skies  # noqa: E402

if __name__ == "__main__":
    table = {name: formation_skies.fingerprint(name) for name in formation_skies.NAMES}
    (HERE / "formation_digests.json").write_text(json.dumps(table, indent=1, sort_keys=True) + "\n")
