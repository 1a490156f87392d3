// The firmware's shared data record, its pointer register at 0xFED00148, and the platform
// parameter block it points to: another module's data that this module reads.
#include "sim/Devices.h"

namespace sim {

namespace {
class PointerRegister : public MmioDevice {
  public:
    explicit PointerRegister(uint32_t value) : value_(value) {}
    uint64_t MmioRead(uint32_t offset, unsigned width, std::string& /*note*/) override {
        AccessInProgress().registerName = "shared data record pointer";
        (void)width;
        return uint64_t(value_) >> (8 * offset);
    }
    void MmioWrite(uint32_t, unsigned, uint64_t, std::string& note) override {
        note = "ignored: the register is read-only";
    }

  private:
    uint32_t value_;
};
} // namespace

void AddSharedData(Board& board, const ConfigSection& root) {
    const ConfigSection s = root.Section("shared_data");
    Platform& p = *board.platform;
    uint32_t record = 0;
    if (s.Has("record_address")) {
        // The record where another module put it, with the bytes it holds: nothing else of the
        // section applies to it.
        for (const char* other : {"progress_code_prefix", "parameter_block", "parameter_0x11a",
                                  "parameter_block_pointer", "pointer"}) {
            if (s.Has(other)) {
                s.Fail(other, "no such key together with record_address (give the record's "
                              "bytes in record_bytes)");
            }
        }
        record = uint32_t(s.Uint("record_address", 0, 0xFFFFFFFF));
        const std::vector<uint64_t> bytes = s.UintArray("record_bytes", 0xFF);
        uint8_t* r = p.RamPointer(record, bytes.empty() ? 1 : bytes.size());
        if (r == nullptr) {
            s.Fail("record_address", "an address in RAM with room for the " +
                                         std::to_string(bytes.size()) + " bytes of record_bytes");
        }
        for (size_t i = 0; i < bytes.size(); ++i) {
            r[i] = uint8_t(bytes[i]);
        }
    } else if (s.Bool("present", true)) {
        record = board.core->AllocateCoreData(0x100);
        // parameter_block = false: the record is there but points at no parameter block.
        const bool withParameters = s.Bool("parameter_block", true);
        const uint32_t parameters = withParameters ? board.core->AllocateCoreData(0x200) : 0;
        const uint32_t prefix = uint32_t(s.Uint("progress_code_prefix", 0, 0xFFFFFFFF));
        uint8_t* r = p.RamPointer(record, 0x100);
        for (int i = 0; i < 4; ++i) {
            r[0x0C + i] = uint8_t(prefix >> (8 * i));
            r[0x50 + i] = uint8_t(parameters >> (8 * i));
        }
        const uint8_t byte = uint8_t(s.Uint("parameter_0x11a", 0, 0xFF));
        if (withParameters) {
            p.RamPointer(parameters, 0x200)[0x11A] = byte;
        }
        // What another module could leave in the record instead of a parameter block.
        if (s.Has("parameter_block_pointer")) {
            const uint32_t raw = uint32_t(s.Uint("parameter_block_pointer", 0, 0xFFFFFFFF));
            for (int i = 0; i < 4; ++i) {
                r[0x50 + i] = uint8_t(raw >> (8 * i));
            }
        }
    }
    // What the register reads when its owner left it unprogrammed (0) or it does not decode.
    if (s.Has("pointer")) {
        record = uint32_t(s.Uint("pointer", 0, 0xFFFFFFFF));
    }
    auto* reg = p.AddDevice(std::make_unique<PointerRegister>(record));
    p.MapMmio("shared-data-pointer", 0xFED00148, 4, reg);
    // The module reads the record, and the parameter block it names, through pointers.
    auto usable = [](uint32_t a) { return a != 0 && a != 0xFFFFFFFFu; };
    if (usable(record)) {
        p.AddPlainMemory(record);
        uint32_t parameters = 0;
        for (uint32_t i = 0; i < 4; ++i) {
            const uint8_t* b = p.RamPointer(uint64_t(record) + 0x50 + i);
            parameters |= uint32_t(b ? *b : 0xFF) << (8 * i);
        }
        if (usable(parameters)) {
            p.AddPlainMemory(parameters);
        }
    }
}

} // namespace sim
