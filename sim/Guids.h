// GUIDs the simulated firmware knows by name (the other modules' side of the interfaces).
#pragma once

#include <string>
#include <string_view>

#include "pi/Types.h"

namespace sim {

// Parses "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
EFI_GUID ParseGuid(std::string_view text);
std::string FormatGuid(const EFI_GUID& guid);
// The name of a known GUID, else its text form.
std::string GuidName(const EFI_GUID& guid);
bool operator==(const EFI_GUID& a, const EFI_GUID& b);

namespace guids {
extern const EFI_GUID SiliconPolicyPpi;
extern const EFI_GUID RootPortPolicyPpi;
extern const EFI_GUID RootPortResetConfig;
extern const EFI_GUID DebugUnitConfig;
extern const EFI_GUID GraphicsConfig;
extern const EFI_GUID PermanentMemoryInstalledPpi;
extern const EFI_GUID DebugUnitHob;
extern const EFI_GUID DebugUnitMemoryHob;
} // namespace guids

} // namespace sim
