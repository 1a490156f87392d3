// The emulated engine: runs the real 32-bit image, instruction for instruction, under a CPU
// emulator (unicorn, 32-bit protected mode at CPL 0) against the same platform and PEI core as
// the host engine. Only the seam differs:
//
// - The image is mapped read-only and executable at its link base in flash; a write into it
//   stops the run with the address and the instruction. Platform RAM is shared with the
//   emulator; every other address is device space whose accesses go to Platform::MmioRead and
//   MmioWrite (device buffers are plain memory, as the module copies them through pointers).
// - IN and OUT go to the platform through instruction hooks. Code hooks on just those
//   instructions carry out RDMSR, WRMSR, CPUID, MOV to and from CR0/CR3/CR4, WBINVD, CLI, STI
//   and PUSHFD (the interrupt flag) on the platform's processor model instead of the
//   emulator's; before SIDT one sets the emulated IDTR to the model's base. A PAUSE ends its
//   translated block and is handed to the platform when the block is done.
// - The code is followed by translated blocks: a hook where each block starts counts its
//   instructions and derives ESP at each instruction's start from the block's decoded
//   instructions (sim/X86Decode.h), which gives the same figures as a hook on every
//   instruction, at a fraction of the cost.
// - The PEI services table holds 32-bit addresses in a page that cannot be executed: a call
//   stops the emulator there, the engine reads the cdecl arguments from the stack, hands them
//   to the services (PeiServiceCalls, over the guest memory below) and returns to the caller
//   with the status in EAX. The services read and write RAM, the image and the engine's own
//   memory; nothing else (device space) is guest memory to them.
//   When the core runs a notification during a service call (NotifyPpi for an installed PPI),
//   the engine runs the notification to its end below the caller's frame before the service
//   returns, so everything is recorded in the order of the host engine.
// - After memory is installed the engine shadows the image as a PI core does: it copies it
//   into memory, applies its base relocations and runs it there; the notification runs from
//   the copy. The copy and the post-memory stack lie in memory of the engine's own, outside
//   everything the platform claims, so the core's page allocations (and with them the trace
//   and the HOBs) are those of the host engine. The pre-memory stack is the top of
//   cache-as-RAM, above the HOB space.
// - Each run (and the notification) is measured: instructions executed, counted for the
//   innermost call, and the peak stack below the run's first frame, which includes a nested
//   notification's frames since they lie on the run's stack.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/Engine.h"
#include "sim/Platform.h"

namespace sim {

// The image did something the machine would not survive (a write into its read-only image,
// a fault, a runaway loop, a stack overflow); the message says what and where.
class EmulationError : public BootError {
  public:
    using BootError::BootError;
};

class EmulatedEngine : public Engine {
  public:
    // The image built with the project, unless another file is named.
    static std::string DefaultImagePath();

    explicit EmulatedEngine(std::string imagePath = DefaultImagePath());
    ~EmulatedEngine() override;
    std::string Name() const override { return "emulated"; }

    // Where things are in the emulated machine, for reports and tests.
    uint32_t flashBase() const;
    uint32_t shadowBase() const; // 0 until the image has been shadowed
    uint32_t imageSize() const;  // SizeOfImage
    uint32_t servicesPointer() const;

    // Calls a function of the image with 32-bit cdecl arguments and returns EAX (EDX in the
    // high half); the function is found by its RVA in the image. calleePops: the function
    // pops its own arguments, as the compiler's 64-bit helpers do; the return is checked
    // against the convention given.
    uint64_t CallImageFunction(uint32_t rva, const std::vector<uint32_t>& arguments,
                               bool calleePops = false);
    // A run that executes this many instructions without any access is stopped as a hang;
    // the default is far above the longest stretch of computation the module has. Loops that
    // do access something are bounded by the platform (Platform::bounds).
    void SetQuietInstructionLimit(uint64_t instructions);
    // The engine follows the code by translated blocks: a hook where each block starts counts
    // its instructions and derives ESP at each instruction's start from what the decoded
    // instructions do to it, and only the instructions the processor model carries out stop
    // the emulator. An image whose code does not decode throughout (WhyEveryInstruction says
    // why), or one asked to (takes effect when attached), is followed instruction by
    // instruction, with the same figures.
    void SetFollowEveryInstruction(bool every);
    bool FollowsBlocks() const;
    std::string WhyEveryInstruction() const;
    // The RVA of a symbol, read from the linker's map file beside the image; 0 if absent.
    uint32_t SymbolRva(const std::string& name) const;

    struct State;

  protected:
    void AttachEngine(Platform& platform, PeiCore& core) override;
    GuestMemory& Memory() override;
    uint64_t ServicesPointer() const override;
    EFI_STATUS EnterModule(RunStats& run) override;
    EFI_STATUS CallNotification(uint64_t function, uint64_t descriptor, uint64_t ppi,
                                RunStats& run) override;

  private:
    std::vector<std::pair<uint32_t, std::string>> Symbols() const; // from the map, by RVA
    std::unique_ptr<State> s_;
};

} // namespace sim
