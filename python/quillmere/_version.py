# The release's version. It must equal project(VERSION) in the top CMakeLists.txt:
# configuring the build checks that and stops when they differ.
__version__ = "1.1.0"
