"""Fixtures, helpers and child-process scripts shared by the test modules. Test modules import
from here and never from one another, so each can move or run alone."""
