// Address to function name for the symbol route. dladdr only sees the
// dynamic symbol tables, and the plug-in exports one symbol, so the static
// symbol table of the object holding the address is read too (cached per
// file).
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "controller/pprof.hpp"
#include "utils/mutex.hpp"

namespace torvane::controller {
namespace {

// One function as the file records it: start is the raw st_value and name is still mangled.
struct Sym {
  uint64_t start, size;
  std::string name;
};

struct SymTable {
  bool relative = true;  // ET_DYN: values are offsets from the load base
  std::vector<Sym> syms;  // sorted by start
};

// Copies the function symbols out, so the mapping can be dropped before returning. Any failure
// gives an empty table, which Lookup caches like a full one, so that file is not tried again.
SymTable ReadSymbols(const std::string& path) {
  SymTable table;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return table;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
    ::close(fd);
    return table;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return table;
  const auto* base = static_cast<const unsigned char*>(map);
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
  // Avoids off + len, which could wrap. With size 100, offset 90 and length 20 fail because 20
  // exceeds the remaining 10; the first test keeps that subtraction from going below zero.
  auto in = [&](uint64_t off, uint64_t len) { return off <= size && len <= size - off; };
  if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64 &&
      eh->e_shentsize == sizeof(Elf64_Shdr) && in(eh->e_shoff, uint64_t(eh->e_shnum) * sizeof(Elf64_Shdr))) {
    table.relative = eh->e_type == ET_DYN;
    const auto* sh = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
    // The dynamic table is read only when the full one gave no functions, as in a stripped file.
    for (int pass = 0; pass < 2 && table.syms.empty(); ++pass) {
      const uint32_t want = pass == 0 ? SHT_SYMTAB : SHT_DYNSYM;
      for (unsigned i = 0; i < eh->e_shnum; ++i) {
        // sh_link is the index of the section holding the names, so it is checked before it is
        // used.
        if (sh[i].sh_type != want || sh[i].sh_link >= eh->e_shnum) continue;
        const auto& strs = sh[sh[i].sh_link];
        if (!in(sh[i].sh_offset, sh[i].sh_size) || !in(strs.sh_offset, strs.sh_size)) continue;
        const auto* syms = reinterpret_cast<const Elf64_Sym*>(base + sh[i].sh_offset);
        const size_t n = sh[i].sh_size / sizeof(Elf64_Sym);
        const char* str = reinterpret_cast<const char*>(base + strs.sh_offset);
        for (size_t k = 0; k < n; ++k) {
          // Functions the object merely imports have value 0 and no address to match.
          if (ELF64_ST_TYPE(syms[k].st_info) != STT_FUNC || syms[k].st_value == 0) continue;
          if (syms[k].st_name >= strs.sh_size) continue;
          const char* name = str + syms[k].st_name;
          // Bounded by the rest of the string section, so an unterminated name ends at its edge.
          size_t len = strnlen(name, strs.sh_size - syms[k].st_name);
          table.syms.push_back({syms[k].st_value, syms[k].st_size, std::string(name, len)});
        }
      }
    }
  }
  ::munmap(map, size);
  std::sort(table.syms.begin(), table.syms.end(), [](const Sym& a, const Sym& b) { return a.start < b.start; });
  return table;
}

// A name that is not mangled C++ fails to demangle and comes back unchanged.
std::string Demangle(const std::string& name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || !out) return name;
  std::string s(out);
  std::free(out);
  return s;
}

util::Mutex g_mu;
// Never freed: lives with the process.
std::map<std::string, SymTable>* g_tables ABSL_PT_GUARDED_BY(g_mu) = new std::map<std::string, SymTable>;

std::string Lookup(uint64_t addr) {
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<void*>(addr), &info) || !info.dli_fname) return {};
  std::string file = info.dli_fname;
  if (file.empty()) file = "/proc/self/exe";
  util::MutexLock lock(g_mu);
  auto it = g_tables->find(file);
  if (it == g_tables->end()) it = g_tables->emplace(file, ReadSymbols(file)).first;
  const SymTable& t = it->second;
  // With load base 0x7000, address 0x7120 becomes key 0x120. Otherwise the table holds absolute
  // addresses and the key is the address itself.
  const uint64_t key = t.relative ? addr - reinterpret_cast<uint64_t>(info.dli_fbase) : addr;
  // Finds the first symbol starting after key; the one before it is the candidate. With starts
  // 0x100 and 0x200, key 0x120 tests the symbol at 0x100, which matches if its size exceeds 0x20.
  auto pos = std::upper_bound(t.syms.begin(), t.syms.end(), key, [](uint64_t k, const Sym& s) { return k < s.start; });
  if (pos != t.syms.begin()) {
    const Sym& s = *(pos - 1);
    // A symbol of size 0 still matches its own first address.
    if (key < s.start + std::max<uint64_t>(s.size, 1)) return Demangle(s.name);
  }
  if (info.dli_sname) return Demangle(info.dli_sname);
  return {};
}

}  // namespace

// Takes addresses joined by plus signs and answers one line for each that resolves, silently
// dropping the rest. The number in the heading is fixed and not a count.
std::string SymbolizeAddresses(const std::string& request) {
  std::string out = "num_symbols: 1\n";
  size_t pos = 0;
  while (pos <= request.size()) {
    size_t end = request.find('+', pos);
    if (end == std::string::npos) end = request.size();
    std::string word = request.substr(pos, end - pos);
    while (!word.empty() && (word.back() == '\n' || word.back() == '\r' || word.back() == ' ')) word.pop_back();
    pos = end + 1;
    if (word.empty()) continue;
    char* tail = nullptr;
    errno = 0;
    unsigned long long addr = std::strtoull(word.c_str(), &tail, 0);
    // Base 0 reads 0x1f, 31 and 037 as the same address. Trailing characters or a value too large
    // for the type drop the word.
    if (errno != 0 || !tail || *tail != '\0') continue;
    std::string name = Lookup(addr);
    if (name.empty()) continue;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%#llx", addr);
    out += buf;
    out += ' ';
    out += name;
    out += '\n';
  }
  return out;
}

}  // namespace torvane::controller
