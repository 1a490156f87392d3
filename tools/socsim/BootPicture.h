// The boot as one self-contained SVG picture: the memory map by effective memory type before
// and after the MTRR update, with the variable MTRRs and the windows marked, what the fixed
// ranges give below 1 MiB, and the boot timeline with the accesses of each device.
#pragma once

#include <string>

#include "tools/socsim/ReportView.h"

namespace socsim {

// The colour of each memory type in the picture and its legend, as "#RRGGBB".
struct TypeColour {
    const char* type; // as the report names it: "UC" ... "WB", "undefined"
    const char* colour;
    const char* meaning;
};
const TypeColour* TypeColours(size_t& count);
std::string ColourOfType(const std::string& type);

std::string BootPictureSvg(const BootView& view);

} // namespace socsim
