// Placeholder.
#include "chipset/SocIdentification.h"
uint8_t GetSocFamily() { return SocFamilyUnknown; }
uint8_t GetSteppingCode() { return SteppingUnknown; }
uint8_t GetRootPortCount() { return 0; }
