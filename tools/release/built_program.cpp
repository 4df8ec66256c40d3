/*
 * Reads marker texts straight out of an ELF file and makes stripped copies by running strip as a
 * child process. Both version and kind come through section_text, which loads the whole file and
 * goes from the header to the section table, then by name to the wanted contents. Reads of the
 * loaded bytes are range-checked first, so a cut-off file ends in an error result.
 */
#include "release/built_program.h"

#include <elf.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <vector>

#include "common/files.h"
#include "common/sys_error.h"

extern char** environ;

namespace velmora::release {

namespace fs = std::filesystem;

namespace {

template <typename T>
bool read_at(const std::string& bytes, uint64_t offset, T& out) {
    // The offset is compared first, so the subtraction cannot wrap: in a 100-byte file, a 64-byte
    // read at 90 finds 10 bytes left and is refused.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
    std::memcpy(&out, bytes.data() + offset, sizeof(T));
    return true;
}

// The text of one of the program's own sections, up to its first zero byte.
Result<std::string> section_text(const fs::path& program, const char* wanted) {
    const FileBytes file = read_whole_file(program);
    if (file.outcome != FileBytes::Outcome::Read) return err("nicht lesbar: " + program.string());
    const std::string& bytes = file.bytes;
    const std::string missing = program.string() + " trägt den Abschnitt " + wanted + " nicht";
    Elf64_Ehdr header;
    if (!read_at(bytes, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr))
        return err(program.string() + " ist kein 64-Bit-ELF-Programm");
    Elf64_Shdr names;
    if (!read_at(bytes, header.e_shoff + uint64_t{header.e_shstrndx} * sizeof(Elf64_Shdr), names))
        return err(missing);
    // Counts the closing zero too, so a section whose name merely begins with the wanted one does
    // not match: ".velmora_version" is compared over 17 bytes.
    const size_t wanted_size = std::strlen(wanted) + 1;
    for (uint16_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section;
        if (!read_at(bytes, header.e_shoff + uint64_t{i} * sizeof(Elf64_Shdr), section)) break;
        const uint64_t name_at = uint64_t{names.sh_offset} + section.sh_name;
        if (name_at >= bytes.size() || bytes.compare(name_at, wanted_size, wanted, wanted_size) != 0)
            continue;
        if (section.sh_offset > bytes.size() || bytes.size() - section.sh_offset < section.sh_size) break;
        const std::string text = bytes.substr(section.sh_offset, section.sh_size);
        // Without a zero byte find gives npos, and the whole section is the text.
        return text.substr(0, text.find('\0'));
    }
    return err(missing);
}

}  // namespace

Status copy_stripped(const fs::path& binary, const fs::path& dest) {
    std::vector<std::string> args = {"strip", "--strip-all", "-o", dest.string(), binary.string()};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns its error number, so rc and not errno goes into the message.
    if (const int rc = ::posix_spawnp(&pid, "strip", nullptr, nullptr, argv.data(), environ); rc != 0)
        return err("strip startet nicht (binutils installiert?): " + sys_error_text(rc));
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return err("strip fehlgeschlagen für " + binary.string());
    return ok_status();
}

Result<std::string> built_version(const fs::path& program) {
    return section_text(program, ".velmora_version");
}

Result<std::string> built_kind(const fs::path& program) { return section_text(program, ".velmora_build"); }

}  // namespace velmora::release
