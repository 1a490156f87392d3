#include "sim/X86Decode.h"

namespace sim::x86 {

namespace {

constexpr unsigned EspRegister = 4;

// One-byte opcodes followed by a ModRM byte.
bool HasModRm(uint8_t op) {
    if (op < 0x40) {
        return (op & 7) < 4;
    }
    switch (op) {
    case 0x62:
    case 0x63:
    case 0x69:
    case 0x6B:
    case 0xC0:
    case 0xC1:
    case 0xC4:
    case 0xC5:
    case 0xC6:
    case 0xC7:
    case 0xD0:
    case 0xD1:
    case 0xD2:
    case 0xD3:
    case 0xF6:
    case 0xF7:
    case 0xFE:
    case 0xFF:
        return true;
    default:
        return (op >= 0x80 && op <= 0x8F) || (op >= 0xD8 && op <= 0xDF);
    }
}

// Two-byte opcodes (after 0x0F) followed by a ModRM byte; -1 for opcodes left undecoded.
int TwoByteHasModRm(uint8_t op) {
    if ((op >= 0x05 && op <= 0x09) || op == 0x0B || (op >= 0x30 && op <= 0x37) || op == 0x77 ||
        (op >= 0x80 && op <= 0x8F) || (op >= 0xA0 && op <= 0xA2) || (op >= 0xA8 && op <= 0xAA) ||
        (op >= 0xC8 && op <= 0xCF)) {
        return 0;
    }
    if (op == 0x04 || op == 0x0A || op == 0x0C || (op >= 0x24 && op <= 0x27) ||
        (op >= 0x38 && op <= 0x3F) || op == 0xA6 || op == 0xA7 || op == 0xFF) {
        return -1; // 0x38 and 0x3A (three-byte maps) are taken apart by the caller
    }
    return 1;
}

// Bytes of a ModRM operand after the ModRM byte: SIB and displacement.
unsigned ModRmExtra(uint8_t modrm, const uint8_t* next, size_t available, bool address16,
                    bool& ok) {
    const unsigned mod = modrm >> 6, rm = modrm & 7;
    if (mod == 3) {
        return 0;
    }
    if (address16) {
        return mod == 1 ? 1 : mod == 2 || (mod == 0 && rm == 6) ? 2 : 0;
    }
    unsigned extra = 0;
    if (rm == 4) {
        if (available < 1) {
            ok = false;
            return 0;
        }
        extra = 1;
        if (mod == 0 && (next[0] & 7) == 5) {
            return extra + 4;
        }
    } else if (mod == 0 && rm == 5) {
        return 4;
    }
    return extra + (mod == 1 ? 1 : mod == 2 ? 4 : 0);
}

int32_t ReadSigned(const uint8_t* p, unsigned bytes) {
    if (bytes == 1) {
        return int8_t(p[0]);
    }
    if (bytes == 2) {
        return int16_t(uint16_t(p[0] | p[1] << 8));
    }
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                   uint32_t(p[3]) << 24);
}

// The instructions the platform's processor model carries out, as the engine recognises them:
// by their first byte, without prefixes, and by their length.
bool ProcessorModel(const uint8_t* b, unsigned length) {
    switch (b[0]) {
    case 0xFA: // CLI
    case 0xFB: // STI
    case 0x9C: // PUSHFD
        return length == 1;
    case 0x0F:
        break;
    default:
        return false;
    }
    switch (b[1]) {
    case 0x32: // RDMSR
    case 0x30: // WRMSR
    case 0xA2: // CPUID
    case 0x09: // WBINVD
        return length == 2;
    case 0x20: // MOV r32, CRn
    case 0x22: // MOV CRn, r32
        return length == 3 && (b[2] & 0xC0) == 0xC0;
    case 0x01: // SIDT m
        return ((b[2] >> 3) & 7) == 1 && (b[2] & 0xC0) != 0xC0;
    default:
        return false;
    }
}

} // namespace

Instruction Decode(const uint8_t* code, size_t available) {
    Instruction in;
    size_t at = 0;
    bool operand16 = false, address16 = false, rep = false;
    // Prefixes.
    for (;; ++at) {
        if (at >= available || at >= 14) {
            return Instruction{};
        }
        const uint8_t p = code[at];
        if (p == 0x66) {
            operand16 = true;
        } else if (p == 0x67) {
            address16 = true;
        } else if (p == 0xF3) {
            rep = true;
        } else if (!(p == 0xF0 || p == 0xF2 || p == 0x2E || p == 0x36 || p == 0x3E || p == 0x26 ||
                     p == 0x64 || p == 0x65)) {
            break;
        }
    }
    const unsigned prefixes = unsigned(at);
    const unsigned immZ = operand16 ? 2 : 4; // an immediate of the operand size
    const int32_t slot = operand16 ? 2 : 4;  // a push or pop of the operand size
    const uint8_t op = code[at++];

    bool modrmPresent = false;
    unsigned immediate = 0;
    bool twoByte = false;
    uint8_t op2 = 0;

    if (op == 0x0F) {
        if (at >= available) {
            return Instruction{};
        }
        twoByte = true;
        op2 = code[at++];
        if (op2 == 0x38 || op2 == 0x3A) {
            if (at >= available) {
                return Instruction{};
            }
            ++at; // the third opcode byte
            modrmPresent = true;
            immediate = op2 == 0x3A ? 1 : 0;
        } else {
            const int m = TwoByteHasModRm(op2);
            if (m < 0) {
                return Instruction{};
            }
            modrmPresent = m == 1;
            if ((op2 >= 0x80 && op2 <= 0x8F)) {
                immediate = immZ; // Jcc rel
            } else if (op2 == 0xA4 || op2 == 0xAC || op2 == 0xBA || op2 == 0x70 ||
                       (op2 >= 0x71 && op2 <= 0x73) || op2 == 0xC2 ||
                       (op2 >= 0xC4 && op2 <= 0xC6)) {
                immediate = 1;
            }
        }
    } else {
        modrmPresent = HasModRm(op);
        switch (op) {
        case 0x04:
        case 0x0C:
        case 0x14:
        case 0x1C:
        case 0x24:
        case 0x2C:
        case 0x34:
        case 0x3C:
        case 0x6A:
        case 0x6B:
        case 0x80:
        case 0x82:
        case 0x83:
        case 0xA8:
        case 0xC0:
        case 0xC1:
        case 0xC6:
        case 0xCD:
        case 0xD4:
        case 0xD5:
        case 0xE4:
        case 0xE5:
        case 0xE6:
        case 0xE7:
        case 0xEB:
            immediate = 1;
            break;
        case 0x05:
        case 0x0D:
        case 0x15:
        case 0x1D:
        case 0x25:
        case 0x2D:
        case 0x35:
        case 0x3D:
        case 0x68:
        case 0x69:
        case 0x81:
        case 0xA9:
        case 0xC7:
        case 0xE8:
        case 0xE9:
            immediate = immZ;
            break;
        case 0xC2:
        case 0xCA:
            immediate = 2;
            break;
        case 0xC8:
            immediate = 3;
            break;
        case 0x9A:
        case 0xEA:
            immediate = immZ + 2;
            break;
        case 0xA0:
        case 0xA1:
        case 0xA2:
        case 0xA3:
            immediate = address16 ? 2 : 4;
            break;
        default:
            if ((op >= 0x70 && op <= 0x7F) || (op >= 0xE0 && op <= 0xE3) ||
                (op >= 0xB0 && op <= 0xB7)) {
                immediate = 1;
            } else if (op >= 0xB8 && op <= 0xBF) {
                immediate = immZ;
            } else if (op == 0xD6 || op == 0xF1) {
                return Instruction{}; // undefined here
            }
        }
    }

    uint8_t modrm = 0;
    if (modrmPresent) {
        if (at >= available) {
            return Instruction{};
        }
        modrm = code[at++];
        bool ok = true;
        const unsigned extra = ModRmExtra(modrm, code + at, available - at, address16, ok);
        if (!ok) {
            return Instruction{};
        }
        at += extra;
        if (!twoByte && (op == 0xF6 || op == 0xF7) && ((modrm >> 3) & 7) < 2) {
            immediate = op == 0xF6 ? 1 : immZ; // TEST r/m, imm
        }
    }
    const size_t immediateAt = at;
    at += immediate;
    if (at > available || at > 15) {
        return Instruction{};
    }
    in.length = uint8_t(at);
    in.processorModel = ProcessorModel(code, in.length);
    in.pause = op == 0x90 && rep && in.length == 2 && prefixes == 1;

    const unsigned reg = (modrm >> 3) & 7, rm = modrm & 7, mod = modrm >> 6;
    const bool rmIsEsp = modrmPresent && mod == 3 && rm == EspRegister;
    const bool regIsEsp = modrmPresent && reg == EspRegister;
    auto unknown = [&] { in.espUnknown = true; };

    if (twoByte) {
        switch (op2) {
        case 0xA0:
        case 0xA8: // PUSH FS, GS
            in.espDelta = -slot;
            break;
        case 0xA1:
        case 0xA9: // POP FS, GS
            in.espDelta = slot;
            break;
        case 0x05:
        case 0x07:
        case 0x0B:
        case 0x34:
        case 0x35: // SYSCALL, SYSRET, UD2, SYSENTER...
            in.endsBlock = true;
            unknown();
            break;
        case 0xCC: // BSWAP ESP
            unknown();
            break;
        case 0x00:
        case 0x01:
        case 0x20:
        case 0x21: // the register field names no GPR
            if (rmIsEsp) {
                unknown();
            }
            break;
        case 0x22:
        case 0x23: // MOV to a control or debug register
        case 0xA3: // BT
            break;
        case 0xBA: // BT, BTS, BTR, BTC with an immediate: BT writes nothing
            if (rmIsEsp && reg >= 5) {
                unknown();
            }
            break;
        default:
            if (op2 >= 0x80 && op2 <= 0x8F) {
                in.endsBlock = true;
            } else if ((op2 >= 0x18 && op2 <= 0x1F) || (op2 >= 0x90 && op2 <= 0x9F)) {
                // hints and NOPs; SETcc writes a byte register, which ESP is not
            } else if (modrmPresent && (regIsEsp || rmIsEsp)) {
                unknown(); // may write ESP (conservatively: any ESP operand)
            }
        }
        return in;
    }

    switch (op) {
    case 0x06:
    case 0x0E:
    case 0x16:
    case 0x1E: // PUSH segment
    case 0x68:
    case 0x6A: // PUSH imm
    case 0x9C: // PUSHFD
        in.espDelta = -slot;
        break;
    case 0x07:
    case 0x17:
    case 0x1F: // POP segment
    case 0x9D: // POPFD
        in.espDelta = slot;
        break;
    case 0x60: // PUSHAD
        in.espDelta = -8 * slot;
        break;
    case 0x61: // POPAD
        in.espDelta = 8 * slot;
        break;
    case 0x5C: // POP ESP
    case 0x44:
    case 0x4C: // INC, DEC ESP
    case 0x94: // XCHG EAX, ESP
    case 0xBC: // MOV ESP, imm
    case 0xC9: // LEAVE
    case 0xC8: // ENTER
        unknown();
        break;
    case 0xE8: // CALL rel
        in.espDelta = -slot;
        in.endsBlock = true;
        break;
    case 0x9A: // CALL far
        in.espDelta = -2 * slot;
        in.endsBlock = true;
        break;
    case 0xC3: // RET
        in.espDelta = slot;
        in.endsBlock = true;
        break;
    case 0xC2: // RET imm16
        in.espDelta = slot + int32_t(uint16_t(code[immediateAt] | code[immediateAt + 1] << 8));
        in.endsBlock = true;
        break;
    case 0xCB: // RETF
        in.espDelta = 2 * slot;
        in.endsBlock = true;
        break;
    case 0xCA: // RETF imm16
        in.espDelta = 2 * slot + int32_t(uint16_t(code[immediateAt] | code[immediateAt + 1] << 8));
        in.endsBlock = true;
        break;
    case 0xCC:
    case 0xCD:
    case 0xCE:
    case 0xCF: // INT3, INT, INTO, IRET
    case 0xF4: // HLT
        unknown();
        in.endsBlock = true;
        break;
    case 0xE9:
    case 0xEA:
    case 0xEB: // JMP
        in.endsBlock = true;
        break;
    case 0x8F: // POP r/m
        in.espDelta = slot;
        if (rmIsEsp) {
            unknown();
        }
        break;
    case 0xFF:
        switch (reg) {
        case 2: // CALL r/m
            in.espDelta = -slot;
            in.endsBlock = true;
            break;
        case 3: // CALL far m
            in.espDelta = -2 * slot;
            in.endsBlock = true;
            break;
        case 4:
        case 5: // JMP r/m
            in.endsBlock = true;
            break;
        case 6: // PUSH r/m
            in.espDelta = -slot;
            break;
        default: // INC, DEC r/m
            if (rmIsEsp) {
                unknown();
            }
        }
        break;
    case 0x81:
    case 0x83: // group 1 with an immediate
        if (rmIsEsp && !operand16) {
            const int32_t value = ReadSigned(code + immediateAt, op == 0x83 ? 1 : 4);
            if (reg == 0) {
                in.espDelta = value; // ADD ESP, imm
            } else if (reg == 5) {
                in.espDelta = -value; // SUB ESP, imm
            } else if (reg != 7) {
                unknown(); // CMP leaves ESP alone
            }
        } else if (rmIsEsp && reg != 7) {
            unknown();
        }
        break;
    case 0x38:
    case 0x39:
    case 0x3A:
    case 0x3B: // CMP
    case 0x84:
    case 0x85: // TEST
        break;
    default:
        if ((op >= 0x50 && op <= 0x57)) { // PUSH r
            in.espDelta = -slot;
        } else if (op >= 0x58 && op <= 0x5F) { // POP r
            in.espDelta = slot;
        } else if ((op >= 0x70 && op <= 0x7F) || (op >= 0xE0 && op <= 0xE3)) {
            in.endsBlock = true; // Jcc, LOOP, JECXZ
        } else if (op < 0x40 && modrmPresent) {
            // ALU operations: 32-bit ones with the direction bit write the register operand,
            // the others the r/m operand; the 8-bit ones name AH, not ESP.
            if ((op & 1) && ((op & 2) ? regIsEsp : rmIsEsp)) {
                unknown();
            }
        } else if (op == 0x8B || op == 0x8D || op == 0x69 || op == 0x6B || op == 0xC4 ||
                   op == 0xC5) {
            if (regIsEsp) {
                unknown(); // MOV, LEA, IMUL, LES, LDS into ESP
            }
        } else if (op == 0x87) {
            if (regIsEsp || rmIsEsp) {
                unknown(); // XCHG
            }
        } else if (op == 0x89 || op == 0x8C || op == 0x63 || op == 0xC7 || op == 0xC1 ||
                   op == 0xD1 || op == 0xD3 || (op == 0xF7 && (reg == 2 || reg == 3))) {
            if (rmIsEsp) {
                unknown(); // MOV, shifts, NOT, NEG of ESP
            }
        }
    }
    return in;
}

} // namespace sim::x86
