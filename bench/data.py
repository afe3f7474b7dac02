"""The benchmark's host `data` module: the settings library.speedup reads.

bench/run.py puts bench/ first on sys.path, so that both the module and its
Python listing import this module as `data`.
"""

SETTINGS = {
    'global_parameters': {'limit_offset': True, 'wacc': 0.07},
    'access_request': {'first_year': 2020, 'last_year': 2030},
}


def get_settings():
    return SETTINGS
