// The read-modify-write forms of the register-access layer, the same for every
// implementation: one read, then one write, of the width in the name.
#include "chipset/RegisterAccess.h"

uint32_t MmioAnd32(uint32_t Address, uint32_t AndMask) {
    return MmioWrite32(Address, MmioRead32(Address) & AndMask);
}
uint32_t MmioOr32(uint32_t Address, uint32_t OrMask) {
    return MmioWrite32(Address, MmioRead32(Address) | OrMask);
}
uint16_t MmioOr16(uint32_t Address, uint16_t OrMask) {
    return MmioWrite16(Address, uint16_t(MmioRead16(Address) | OrMask));
}
uint16_t MmioAndThenOr16(uint32_t Address, uint16_t AndMask, uint16_t OrMask) {
    return MmioWrite16(Address, uint16_t((MmioRead16(Address) & AndMask) | OrMask));
}
