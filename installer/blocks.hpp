// The four page blocks the installation inserts, as the build embedded them
// from blocks/ (byte for byte):
//   code1  the "Rudovo Zeri" entry of the strategy menu (index.html)
//   code2  the split controls (index.html); leaves the numbers container open
//   code3  the call of toggleRudovoZeriOptions (scripts.js)
//   code4  the function toggleRudovoZeriOptions (scripts.js); ends open
// The two open ends are closed by the host lines that the insertion copies
// in front of each block and that stand again after it.
#pragma once

#include <string_view>

namespace installer {

extern const std::string_view code1;
extern const std::string_view code2;
extern const std::string_view code3;
extern const std::string_view code4;

}  // namespace installer
