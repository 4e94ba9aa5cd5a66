#include "elf_facts.hpp"

#include "owned_fd.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace greetline::systest {

namespace {

// Copies a header out of the file's bytes at offset; false if they end first.
template <class Header>
bool copyAt(const std::string& bytes, std::size_t offset, Header& header)
{
    if (offset > bytes.size() || bytes.size() - offset < sizeof header) {
        return false;
    }
    std::memcpy(&header, bytes.data() + offset, sizeof header);
    return true;
}

template <class Header, class ProgramHeader>
ElfFacts readElf(const std::string& bytes, ElfFacts facts)
{
    Header header{};
    if (!copyAt(bytes, 0, header)) {
        return {};
    }
    facts.readable = true;
    facts.machine = header.e_machine;
    constexpr unsigned char kOwnByteOrder =
        std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
    if (facts.byteOrder != kOwnByteOrder) {
        return facts;  // its offsets would read wrong here
    }
    for (std::size_t i = 0; i < header.e_phnum && !facts.dynamic; ++i) {
        ProgramHeader program{};
        if (!copyAt(bytes, header.e_phoff + i * header.e_phentsize, program)) {
            break;
        }
        facts.dynamic = program.p_type == PT_INTERP;
    }
    return facts;
}

}  // namespace

ElfFacts elfFactsOf(const std::string& path)
{
    const OwnedFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    std::string bytes;
    std::array<char, 65536> chunk{};
    for (ssize_t got = 0; file && (got = ::read(file.get(), chunk.data(), chunk.size())) > 0;) {
        bytes.append(chunk.data(), static_cast<std::size_t>(got));
    }
    if (bytes.size() < EI_NIDENT || bytes.compare(0, SELFMAG, ELFMAG) != 0) {
        return {};
    }
    ElfFacts facts;
    facts.elfClass = static_cast<unsigned char>(bytes[EI_CLASS]);
    facts.byteOrder = static_cast<unsigned char>(bytes[EI_DATA]);
    return facts.elfClass == ELFCLASS64 ? readElf<Elf64_Ehdr, Elf64_Phdr>(bytes, facts)
                                        : readElf<Elf32_Ehdr, Elf32_Phdr>(bytes, facts);
}

}  // namespace greetline::systest
