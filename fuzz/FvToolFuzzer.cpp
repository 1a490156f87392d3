// fvtool's check and insert on a flash image made of the bytes. The first byte chooses the
// insertion options, the rest is the image. A refusal is an fvtool::Error; a crash, a hang or
// unbounded memory is a finding, and so is an insertion into an image with faults unless asked
// to go on, or one into an image that checked clean whose result does not check clean.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/SyntheticInputs.h"
#include "tools/fvtool/Firmware.h"

namespace {

const fvtool::Bytes& PeimFile() {
    static const fvtool::Bytes file =
        fvtool::BuildPeimFile({*fvtool::Guid::Parse("026d5b99-166a-4a82-a857-fd17bd30fee3"),
                               "FuzzPeim",
                               {*fvtool::Guid::Parse("cfe5ec91-31ed-47e9-be7d-9ccb59134b71")},
                               fuzzinputs::MakePe32(0xFFF00000)});
    return file;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 1) {
        return -1;
    }
    const uint8_t options = Data[0];
    fvtool::Bytes image(Data + 1, Data + Size);

    bool clean = false;
    try {
        clean = fvtool::CheckImage(image).Faults.empty();
    } catch (const fvtool::Error&) {
    }

    fvtool::InsertRequest request;
    request.Files = {PeimFile()};
    request.AddToApriori = (options & 0x01) != 0;
    request.Rebase = (options & 0x02) == 0;
    if (options & 0x04) {
        request.VolumeName = fvtool::SamplePeiVolumeName;
    }
    if (options & 0x08) {
        request.VolumeBase = uint32_t(options & 0xE0) << 24;
    }
    request.RefuseFaultyImage = (options & 0x10) == 0;
    try {
        fvtool::InsertFiles(image, request);
    } catch (const fvtool::Error&) {
        return 0;
    }
    if (request.RefuseFaultyImage && !clean) {
        std::abort(); // an image with faults must be refused
    }
    if (clean) {
        try {
            if (!fvtool::CheckImage(image).Faults.empty()) {
                std::abort();
            }
        } catch (const fvtool::Error&) {
            std::abort();
        }
    }
    return 0;
}
