// Removes DT_RPATH and DT_RUNPATH from a copied library. A library built in the build tree finds
// its dependencies there through its own search path, which the pack loader refuses; the tests
// that load such a library for real load a copy without it (its dependencies already loaded).
#pragma once

#include <elf.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zlv::test {

// False when the file cannot be read or written back or is no 64-bit ELF object.
inline bool strip_search_path(const std::filesystem::path& lib) {
    std::string bytes;
    {
        std::ifstream in(lib, std::ios::binary);
        if (!in) return false;
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    Elf64_Ehdr eh;
    if (bytes.size() < sizeof eh) return false;
    std::memcpy(&eh, bytes.data(), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
        return false;
    for (int i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        const std::size_t at = eh.e_phoff + i * sizeof ph;
        if (at + sizeof ph > bytes.size()) return false;
        std::memcpy(&ph, bytes.data() + at, sizeof ph);
        if (ph.p_type != PT_DYNAMIC) continue;
        if (ph.p_offset + ph.p_filesz > bytes.size()) return false;
        const std::size_t n = ph.p_filesz / sizeof(Elf64_Dyn);
        std::vector<Elf64_Dyn> dyn(n);
        std::memcpy(dyn.data(), bytes.data() + ph.p_offset, n * sizeof(Elf64_Dyn));
        std::vector<Elf64_Dyn> kept;
        for (const Elf64_Dyn& d : dyn)
            if (d.d_tag != DT_RPATH && d.d_tag != DT_RUNPATH) kept.push_back(d);
        kept.resize(n, Elf64_Dyn{DT_NULL, {0}});
        std::memcpy(bytes.data() + ph.p_offset, kept.data(), n * sizeof(Elf64_Dyn));
    }
    std::ofstream out(lib, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace zlv::test
