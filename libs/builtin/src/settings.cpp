/*
 * Hands out strings fixed at build time by macros; ca_file gives an empty view when
 * QUILLMERE_CA_FILE is not defined.
 */
#include "builtin/settings.h"

namespace builtin {

std::string_view download_base() { return QUILLMERE_DOWNLOAD_BASE; }
std::string_view issuer() { return QUILLMERE_ISSUER; }
std::string_view game_service() { return QUILLMERE_GAME_SERVICE; }

#ifdef QUILLMERE_CA_FILE
std::string_view ca_file() { return QUILLMERE_CA_FILE; }
#else
std::string_view ca_file() { return {}; }
#endif

}  // namespace builtin
