#pragma once

#include <cstdint>
#include <elf.h>
#include <string>

namespace greetline::systest {

// What a program's ELF headers say about how it runs.
struct ElfFacts {
    bool readable = false;  // an ELF file, its header whole
    unsigned char elfClass = ELFCLASSNONE;
    unsigned char byteOrder = ELFDATANONE;
    std::uint16_t machine = EM_NONE;  // as read in this machine's byte order
    bool dynamic = false;  // has a PT_INTERP header (read in this byte order only)

    // What the kernel looks at to tell whether it can run the file itself.
    [[nodiscard]] bool sameMachineAs(const ElfFacts& other) const
    {
        return elfClass == other.elfClass && byteOrder == other.byteOrder
               && machine == other.machine;
    }
};

ElfFacts elfFactsOf(const std::string& path);

}  // namespace greetline::systest
