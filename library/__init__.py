# The package of library.speedup; its version, which setup.py reads from
# here.
__version__ = '1.0.0'
