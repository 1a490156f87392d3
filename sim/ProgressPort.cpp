// Port 0x80: the module's progress codes.
#include <cstdio>

#include "sim/Devices.h"
#include "sim/Report.h"

namespace sim {

namespace {
class ProgressPort : public IoDevice {
  public:
    explicit ProgressPort(Platform& p) : platform_(p) {}
    uint64_t IoRead(uint16_t, unsigned width, std::string&) override {
        // Only a four-byte read returns the whole last value; other widths get its low byte, so
        // after a write of 0x12345678 a one-byte read gives 0x78. Before any write both give 0.
        return width == 4 ? last_ : last_ & 0xFF;
    }
    void IoWrite(uint16_t, unsigned width, uint64_t value, std::string& note) override {
        last_ = uint32_t(value);
        char buf[48];
        // The note shows the low 12 bits, while last_ keeps all 32.
        std::snprintf(buf, sizeof buf, "progress code 0x%03X", unsigned(value & 0xFFF));
        note = buf;
        (void)width;
    }

  private:
    [[maybe_unused]] Platform& platform_;
    uint32_t last_ = 0;
};
} // namespace

void AddProgressPort(Board& board, const ConfigSection&) {
    auto* port = board.platform->AddDevice(std::make_unique<ProgressPort>(*board.platform));
    board.platform->MapIo("progress-port", 0x80, 1, port);
}

} // namespace sim
