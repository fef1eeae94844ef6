from . import _norvane  # noqa: F401
