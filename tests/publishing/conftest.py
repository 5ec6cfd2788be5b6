"""Lets the unit tests import the Python of publishing, scripts/publishing, as scripts/publish-repository and
scripts/verify-rebuild run it."""

import os
import sys

from hypothesis import HealthCheck, settings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'scripts', 'publishing'))

# Properties are tried on the same examples at every run, within a minute for them all, and leave no database.
settings.register_profile('publishing', derandomize=True, database=None, deadline=None, max_examples=150,
                          suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])
settings.load_profile('publishing')
