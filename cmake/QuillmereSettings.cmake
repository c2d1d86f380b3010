# Built-in addresses of the outside services. The production launcher uses the first set; tests and the
# demo link the loopback set, whose fixed ports the tests that need them take under a resource lock.
set(QUILLMERE_DOWNLOAD_BASE "https://download.quillmere.example/downloads/" CACHE STRING "Production download base address")
set(QUILLMERE_ISSUER "https://id.quillmere.example/auth/realms/quillmere-game" CACHE STRING "Production identity realm")
set(QUILLMERE_GAME_SERVICE "wss://game.quillmere.example" CACHE STRING "Production game-service address")

set(QUILLMERE_LOOPBACK_DOWNLOAD_BASE "http://127.0.0.1:48780/downloads/" CACHE STRING "Loopback download base (tests, demo)")
set(QUILLMERE_LOOPBACK_ISSUER "http://127.0.0.1:48781/auth/realms/quillmere-game" CACHE STRING "Loopback identity realm (tests, demo)")
set(QUILLMERE_LOOPBACK_GAME_SERVICE "ws://127.0.0.1:48782" CACHE STRING "Loopback game-service address (tests, demo)")
# The certificate authorities the loopback set trusts for https and wss, in place of the system's: the
# test authority that tests/support/make-test-ca makes here when the tests start. The production set has
# no such setting; it trusts the system's store only.
set(QUILLMERE_LOOPBACK_CA_FILE "${CMAKE_BINARY_DIR}/test-ca/ca.pem" CACHE FILEPATH "Loopback trusted authorities (tests)")

# The test peers (Node programs and their npm packages, installed by scripts/test).
set(QUILLMERE_PEERS_DIR "${CMAKE_SOURCE_DIR}/tests/peers")
