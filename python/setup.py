# Everything about the package is in pyproject.toml. This file only makes
# build/, where pyproject.toml has setuptools write zyltorm.egg-info and which
# it wants made beforehand: beside the package, the egg-info would stay in the
# source tree, and with the tree on PYTHONPATH pip would take it for an
# installed zyltorm that it cannot uninstall ("No files were found to
# uninstall") at every later install.
import os

from setuptools import setup

os.makedirs("build", exist_ok=True)
setup()
