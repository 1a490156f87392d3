// The emulator's other architectures. socsim opens the emulator for 32-bit x86 only, so the
// emulator library it loads (cmake/Image.cmake) is linked from the emulator's static library
// without their code, which is most of it: these stand in for the entry points of each that
// the emulator's common part names. None is ever called.
#include <cstdlib>

#define OTHER_ARCHITECTURE(arch)                                                                   \
    extern "C" void arch##_uc_init() {                                                             \
        std::abort();                                                                              \
    }                                                                                              \
    extern "C" void arch##_context_reg_read() {                                                    \
        std::abort();                                                                              \
    }                                                                                              \
    extern "C" void arch##_context_reg_write() {                                                   \
        std::abort();                                                                              \
    }

OTHER_ARCHITECTURE(arm)
OTHER_ARCHITECTURE(arm64)
OTHER_ARCHITECTURE(m68k)
OTHER_ARCHITECTURE(mips)
OTHER_ARCHITECTURE(mipsel)
OTHER_ARCHITECTURE(mips64)
OTHER_ARCHITECTURE(mips64el)
OTHER_ARCHITECTURE(ppc)
OTHER_ARCHITECTURE(ppc64)
OTHER_ARCHITECTURE(riscv32)
OTHER_ARCHITECTURE(riscv64)
OTHER_ARCHITECTURE(s390)
OTHER_ARCHITECTURE(sparc)
OTHER_ARCHITECTURE(sparc64)
OTHER_ARCHITECTURE(tricore)
