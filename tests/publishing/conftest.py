"""Lets the unit tests of publishing's shared rules import scripts/repository.py as scripts/publish-repository and
scripts/verify-rebuild do; KEYS is the folder of gpg's saved colon listings of keys made for them."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'scripts'))
KEYS = os.path.join(HERE, 'keys')
