"""What a data-frame argument's stream interface may hand back: anything but an Arrow stream
capsule means the object is not a data frame, reported as every other wrong object is."""

import ctypes

import pytest

from norvane.enums import TimeSystem
from norvane.schemas import qrl_postgres_df_to_observations, qrl_postgres_elset_df_to_constellation
from norvane.time import ModifiedJulianDate, TimeSpan

START = ModifiedJulianDate(60000, 0, TimeSystem.UTC)
READERS = [
    qrl_postgres_df_to_observations,
    lambda frame: qrl_postgres_elset_df_to_constellation(frame, START, START, TimeSpan(60, 0)),
]


def foreign_capsule():
    """A capsule of another name than the Arrow stream's (its pointer is never followed)."""
    make = ctypes.pythonapi.PyCapsule_New
    make.restype = ctypes.py_object
    make.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    return make(ctypes.c_void_p(8), b"arrow_schema", None)


class Frame:
    """A frame that offers only the stream interface."""

    def __init__(self, returned):
        self.returned = returned

    def __arrow_c_stream__(self, requested_schema=None):
        return self.returned


class ColumnFrame:
    """A frame that offers its columns, each with the stream interface."""

    def __init__(self, returned):
        self.returned = returned

    def get_columns(self):
        return [Frame(self.returned)]


@pytest.mark.parametrize("returned", [42, None, "stream", foreign_capsule()], ids=["int", "None", "str", "capsule"])
@pytest.mark.parametrize("wrap", [Frame, ColumnFrame], ids=["table stream", "column streams"])
@pytest.mark.parametrize("read", READERS, ids=["observations", "element sets"])
def test_a_stream_method_returning_no_stream_capsule_is_not_a_data_frame(read, wrap, returned):
    frame = wrap(returned)
    name = type(frame).__qualname__
    with pytest.raises(TypeError, match=rf"^argument 'dataframe': '{name}' object cannot be cast as 'DataFrame'$"):
        read(frame)
