# Benchmarks run on demand: `.venv/bin/python -m pytest benchmarks --benchmark-only`.
# They are not part of the test suite (scripts/test.sh runs tests/ only).
