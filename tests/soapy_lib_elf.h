// The NEEDED entries of an ELF file's dynamic section, read from the file.
#pragma once

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace elf_test {

// Reads the whole file into memory and returns its DT_NEEDED names in the order the dynamic
// section holds them. Each ELF structure is copied out with memcpy, since the byte buffer promises
// no alignment for it. A file that isn't 64-bit ELF, is cut short or uses an unmapped address ends
// in a runtime_error; one without a PT_DYNAMIC segment gives an empty list.
inline std::vector<std::string> needed_libraries(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0 ||
        file[EI_CLASS] != ELFCLASS64)
        throw std::runtime_error("not a 64-bit ELF file: " + path);
    const auto at = [&](size_t offset, size_t size) {
        if (offset + size > file.size()) throw std::runtime_error("truncated ELF file: " + path);
        return file.data() + offset;
    };
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof header);
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    for (size_t i = 0; i < segments.size(); ++i)
        std::memcpy(&segments[i], at(header.e_phoff + i * header.e_phentsize, sizeof(Elf64_Phdr)), sizeof(Elf64_Phdr));
    // Turns a virtual address into a file position: with p_vaddr 0x2000 and p_offset 0x1000,
    // address 0x2100 lies at 0x1100. The limit is p_filesz, as memory beyond it has no bytes in
    // the file.
    const auto file_offset = [&](Elf64_Addr address) -> size_t {
        for (const Elf64_Phdr& s : segments)
            if (s.p_type == PT_LOAD && address >= s.p_vaddr && address < s.p_vaddr + s.p_filesz)
                return address - s.p_vaddr + s.p_offset;
        throw std::runtime_error("address outside the loaded segments: " + path);
    };
    std::vector<std::string> needed;
    for (const Elf64_Phdr& s : segments) {
        if (s.p_type != PT_DYNAMIC) continue;
        std::vector<Elf64_Dyn> entries(s.p_filesz / sizeof(Elf64_Dyn));
        std::memcpy(entries.data(), at(s.p_offset, entries.size() * sizeof(Elf64_Dyn)),
                    entries.size() * sizeof(Elf64_Dyn));
        // Found in a pass of its own, because DT_NEEDED entries may come before DT_STRTAB and
        // their d_val is only an offset into that table.
        Elf64_Addr strtab = 0;
        for (const Elf64_Dyn& d : entries)
            if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
        const size_t strings = file_offset(strtab);
        for (const Elf64_Dyn& d : entries)
            if (d.d_tag == DT_NEEDED) needed.emplace_back(at(strings + d.d_un.d_val, 1));
    }
    return needed;
}

}  // namespace elf_test
