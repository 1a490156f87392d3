// The firmware's shared data record, its pointer register at 0xFED00148, and the platform
// parameter block it points to: another module's data that this module reads.
#include <algorithm>

#include "sim/Devices.h"
#include "sim/Records.h"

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
        board.ramRecords.push_back({record,
                                    uint32_t(std::max<size_t>(bytes.size(), 1)),
                                    "shared data record",
                                    {&records::SharedGlobalData}});
    } else if (s.Bool("present", true)) {
        const RecordLayout& recordLayout = records::SharedGlobalData;
        const RecordLayout& parameterLayout = records::PlatformParameterBlock;
        record = board.core->AllocateCoreData(recordLayout.size);
        // parameter_block = false: the record is there but points at no parameter block.
        const bool withParameters = s.Bool("parameter_block", true);
        const uint32_t parameters =
            withParameters ? board.core->AllocateCoreData(parameterLayout.size) : 0;
        RecordView r(recordLayout, p.RamPointer(record, recordLayout.size), recordLayout.size);
        const RecordField& prefix = recordLayout.Field("ProgressCodePrefix");
        r.Set(prefix.name, s.Uint(prefix.key, 0, prefix.Max()));
        r.Set("PlatformParameterBlock", parameters);
        const RecordField& byte = parameterLayout.Field("Parameter11A");
        const uint64_t byteValue = s.Uint(byte.key, 0, byte.Max());
        if (withParameters) {
            RecordView(parameterLayout, p.RamPointer(parameters, parameterLayout.size),
                       parameterLayout.size)
                .Set(byte.name, byteValue);
            board.ramRecords.push_back(
                {parameters, parameterLayout.size, "platform parameter block", {&parameterLayout}});
        }
        board.ramRecords.push_back(
            {record, recordLayout.size, "shared data record", {&recordLayout}});
        // What another module could leave in the record instead of a parameter block.
        const RecordField& pointer = recordLayout.Field("PlatformParameterBlock");
        if (auto raw = s.OptionalUint(pointer.key, pointer.Max())) {
            r.Set(pointer.name, *raw);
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
        const RecordField& pointer = records::SharedGlobalData.Field("PlatformParameterBlock");
        const uint8_t* b = p.RamPointer(uint64_t(record) + pointer.offset, pointer.width);
        const uint32_t parameters = b ? uint32_t(ReadLe(b, pointer.width)) : 0xFFFFFFFFu;
        if (usable(parameters)) {
            p.AddPlainMemory(parameters);
        }
    }
}

} // namespace sim
