"""The host's `data` module, as the test suite plays it.

`settings` is what get_settings() returns; tests replace it (or the
function) and put it back when they are done.
"""

DEFAULT_SETTINGS = {
    'global_parameters': {'limit_offset': True, 'wacc': 0.07},
    'access_request': {'first_year': 2020, 'last_year': 2025},
}

settings = DEFAULT_SETTINGS


def get_settings():
    return settings
