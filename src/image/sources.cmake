# Sources of this folder, added to the library's objects.
target_sources(qm_core_objects PRIVATE image/memory_map.cpp image/hex_loader.cpp)
