// console_text.h -- the title screen as users see it, written out here rather than taken from
// the program, so that a change to it fails the tests.
#pragma once

#include <string>

namespace hako::test {

// Ten lines, 2,116 characters, the last line without a line end.
inline std::string title_screen_text() {
    return "\n" + std::string(29, ' ') + "\n" + std::string(1609, ' ') + "\n" +
           std::string(31, ' ') +
           "\n   ======  Programa para descomprimir ficheros en DISCO DURO     =====\n"
           "   ======" +
           std::string(56, ' ') + "=====\n\n" + std::string(129, ' ') + "\n\n" +
           std::string(13, ' ') + "****  DESCOMPRIME FICHEROS ****" + std::string(125, ' ');
}

}  // namespace hako::test
