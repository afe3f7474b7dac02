"""The example host's `data` module: the settings of the plan.

library.speedup imports `data` when it is loaded and calls get_settings() at
every calc_xcap and calc_xcount call, so this module must be importable as
`data` before the module is: plan.py puts examples/ first on sys.path.

The settings come from settings.json beside this file, or from the file
given to load_settings(). The module reads `global_parameters` (`limit_offset`:
true rates new lines by st_rating, false by cts_rating; `wacc`) and
`access_request` (`first_year`, `last_year`); the plan also reads the access
request's `target_node` and `access_amount` and its own `plan` section
(`base_year`, `end_year`, and optionally `demand_growth`, `balance` and
`unrated_rating`); plan.py refuses any other key.

A process that plans for another (a worker of a pool or of a cluster) is
given its settings with use_settings(mapping): it must never fall back on
settings.json, which may hold other settings or not be there at all.
"""
import json
import os

SETTINGS_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                             'settings.json')

_settings = None


def load_settings(path=SETTINGS_FILE):
    """Reads the settings that get_settings() returns from then on."""
    global _settings
    with open(path) as f:
        _settings = json.load(f, object_hook=_str_keys)
    return _settings


def use_settings(settings):
    """Makes `settings`, a mapping as load_settings() reads it, the one that
    get_settings() returns from then on."""
    global _settings
    _settings = settings
    return _settings


def get_settings():
    if _settings is None:
        load_settings()
    return _settings


def _str_keys(mapping):
    # json gives unicode keys; the host's own code and its output read
    # better with plain strings
    return dict((str(key), value) for key, value in mapping.items())
