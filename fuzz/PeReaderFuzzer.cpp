// The PE32 readers on a file made of the bytes: the image checks' reader (parse, the loader's
// layout, rebasing) and the volume tool's (base, section alignment, rebasing in place). A
// refusal is their documented error; a crash, a hang or unbounded memory is a finding.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pe/PeFile.h"
#include "tools/fvtool/Firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    try {
        const pe::Image image = pe::Parse(std::vector<uint8_t>(Data, Data + Size));
        (void)image.SectionAt(image.entryPointRva);
        std::vector<uint8_t> laidOut = image.Layout();
        pe::Rebase(image, laidOut, image.imageBase ^ 0x00810000u);
    } catch (const pe::FormatError&) {
    }
    try {
        fvtool::Bytes file(Data, Data + Size);
        const fvtool::ByteView view(file);
        (void)fvtool::Pe32SectionAlignment(view);
        const uint32_t base = fvtool::Pe32ImageBase(view);
        fvtool::RebasePe32(file, base ^ 0x00810000u);
    } catch (const fvtool::Error&) {
    }
    return 0;
}
