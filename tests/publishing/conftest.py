"""Lets the unit tests import the Python of publishing, scripts/publishing, as scripts/publish-repository and
scripts/verify-rebuild run it."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'scripts', 'publishing'))
