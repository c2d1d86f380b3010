# Windows programs run through tests/support/with-wine, in a Wine prefix of this build folder that the
# first program of a test run creates (scripts/test starts every run with a fresh one). Tests are listed
# when CTest starts, so building needs no Wine.
set(QUILLMERE_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/support/with-wine ${QUILLMERE_WINE_PREFIX})
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
# Tests that open windows run in a prefix of their own, one at a time (tests/support/wine_program.py).
set(QUILLMERE_WINE_WINDOW_PREFIX ${CMAKE_BINARY_DIR}/wine-window-prefix)
