# Sources of this folder, added to the library's objects.
target_sources(qm_core_objects PRIVATE protocol/query.cpp protocol/readback.cpp protocol/program.cpp)
