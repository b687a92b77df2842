"""The version of ZYLTORM, written here alone: CMake's project version and the
Python package's metadata are both read from this line."""
__version__ = "1.1.0"
