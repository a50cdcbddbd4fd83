// Modules: loading and unloading, the references that keep a module loaded, the modules
// installed by name with their information, reboot notifiers, and the check that an address is
// the entry of a function of the running program.

#include "kern/module.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "kern/printk.h"
#include "kern/sync.h"

namespace kern {

// ---------------------------------------------------------------------------------------------
// References, load and unload.

namespace {

// Serialises loads and unloads with each other (held across init and exit).
std::mutex module_mutex;
// Makes "not live" and "a reference was taken" mutually exclusive: try_module_get checks and
// counts under it, unload checks the count and clears live under it.
std::mutex module_ref_lock;

}  // namespace

bool try_module_get(module *mod)
{
    if (!mod)
        return true;
    std::lock_guard<std::mutex> lock(module_ref_lock);
    if (!mod->live.load(std::memory_order_relaxed))
        return false;
    mod->refcnt.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void __module_get(module *mod)
{
    if (mod)
        mod->refcnt.fetch_add(1, std::memory_order_relaxed);
}

void module_put(module *mod)
{
    if (!mod)
        return;
    int before = mod->refcnt.fetch_sub(1, std::memory_order_release);
    if (before <= 0)
        printk("module_put: reference count of module %s dropped below 0\n", mod->name.c_str());
}

int module_refcount(const module *mod)
{
    return mod ? mod->refcnt.load(std::memory_order_acquire) : 0;
}

int load_module(module *mod)
{
    might_sleep();
    if (!mod)
        return -EINVAL;
    std::lock_guard<std::mutex> serial(module_mutex);
    if (mod->live.load())
        return -EEXIST;
    if (mod->init) {
        int err = mod->init();
        if (err)
            return err;
    }
    std::lock_guard<std::mutex> lock(module_ref_lock);
    mod->live.store(true);
    return 0;
}

int unload_module(module *mod)
{
    might_sleep();
    if (!mod)
        return -EINVAL;
    std::lock_guard<std::mutex> serial(module_mutex);
    {
        std::lock_guard<std::mutex> lock(module_ref_lock);
        if (!mod->live.load())
            return -ENOENT;
        if (mod->refcnt.load(std::memory_order_acquire) != 0)
            return -EBUSY;
        mod->live.store(false);
    }
    if (mod->exit)
        mod->exit();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Modules by name: every module record registers itself when it is made and leaves when it goes.

namespace {

struct installed_modules {
    std::mutex lock;
    std::vector<module *> mods;   // in order of installation
};

// Made on first use, which is the construction of the first module record: it outlives every
// record, those of the program's static objects included.
installed_modules &installed()
{
    static installed_modules modules;
    return modules;
}

}  // namespace

module_registration::module_registration(module *mod) : mod_(mod)
{
    installed_modules &im = installed();
    std::lock_guard<std::mutex> lock(im.lock);
    im.mods.push_back(mod_);
}

module_registration::~module_registration()
{
    installed_modules &im = installed();
    std::lock_guard<std::mutex> lock(im.lock);
    im.mods.erase(std::remove(im.mods.begin(), im.mods.end(), mod_), im.mods.end());
}

module *find_module(std::string_view name)
{
    installed_modules &im = installed();
    std::lock_guard<std::mutex> lock(im.lock);
    for (module *mod : im.mods)
        if (mod->name == name)
            return mod;
    return nullptr;
}

int request_module(std::string_view name)
{
    module *mod = find_module(name);
    return mod ? load_module(mod) : -ENOENT;
}

int delete_module(std::string_view name)
{
    module *mod = find_module(name);
    return mod ? unload_module(mod) : -ENOENT;
}

std::string module_info::text() const
{
    std::string out;
    auto line = [&out](const char *tag, const std::string &value) {
        if (value.empty())
            return;
        char head[32];
        std::snprintf(head, sizeof(head), "%-16s", tag);
        out += head + value + "\n";
    };
    line("name:", name);
    line("version:", version);
    line("description:", description);
    return out;
}

std::optional<module_info> modinfo(std::string_view name)
{
    installed_modules &im = installed();
    std::lock_guard<std::mutex> lock(im.lock);
    for (const module *mod : im.mods)
        if (mod->name == name)
            return module_info{mod->name, mod->version, mod->description};
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Reboot notifiers: a chain ordered by priority, highest first; among equal priorities the one
// registered first runs first.

namespace {

constexpr int NOTIFY_STOP_MASK = 0x8000;

std::shared_mutex reboot_chain_lock;
notifier_block *reboot_chain = nullptr;

}  // namespace

int register_reboot_notifier(notifier_block *nb)
{
    std::unique_lock<std::shared_mutex> lock(reboot_chain_lock);
    for (notifier_block *n = reboot_chain; n; n = n->next)
        if (n == nb)
            return -EEXIST;
    notifier_block **link = &reboot_chain;
    while (*link && (*link)->priority >= nb->priority)
        link = &(*link)->next;
    nb->next = *link;
    *link = nb;
    return 0;
}

int unregister_reboot_notifier(notifier_block *nb)
{
    std::unique_lock<std::shared_mutex> lock(reboot_chain_lock);
    for (notifier_block **link = &reboot_chain; *link; link = &(*link)->next) {
        if (*link == nb) {
            *link = nb->next;
            nb->next = nullptr;
            return 0;
        }
    }
    return -ENOENT;
}

void kernel_restart_notify(unsigned long action)
{
    might_sleep();
    std::shared_lock<std::shared_mutex> lock(reboot_chain_lock);
    for (notifier_block *nb = reboot_chain; nb; nb = nb->next) {
        int ret = nb->notifier_call ? nb->notifier_call(nb, action, nullptr) : NOTIFY_DONE;
        if (ret & NOTIFY_STOP_MASK)
            break;
    }
}

// ---------------------------------------------------------------------------------------------
// Function entries of the running program, from the symbol table of its own executable file.

namespace {

struct phdr_search {
    bool found = false;
    uintptr_t bias = 0;
};

// The first object dl_iterate_phdr reports is the program itself.
int main_program_bias(dl_phdr_info *info, size_t, void *data)
{
    auto *search = static_cast<phdr_search *>(data);
    search->found = true;
    search->bias = info->dlpi_addr;
    return 1;
}

// Appends the addresses of the defined functions of one symbol table section.
void collect_functions(const unsigned char *image, size_t image_size, const Elf64_Shdr &symtab,
                       uintptr_t bias, std::vector<uintptr_t> &out)
{
    if (symtab.sh_entsize != sizeof(Elf64_Sym) || symtab.sh_offset > image_size ||
        symtab.sh_size > image_size - symtab.sh_offset)
        return;
    size_t count = symtab.sh_size / sizeof(Elf64_Sym);
    const auto *syms = reinterpret_cast<const Elf64_Sym *>(image + symtab.sh_offset);
    for (size_t i = 0; i < count; i++) {
        const Elf64_Sym &sym = syms[i];
        if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_shndx == SHN_UNDEF || sym.st_value == 0)
            continue;
        out.push_back(static_cast<uintptr_t>(sym.st_value) + bias);
    }
}

std::vector<uintptr_t> load_function_entries()
{
    std::vector<uintptr_t> entries;
    phdr_search search;
    dl_iterate_phdr(main_program_bias, &search);
    if (!search.found)
        return entries;

    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return entries;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
        ::close(fd);
        return entries;
    }
    size_t size = static_cast<size_t>(st.st_size);
    void *map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED)
        return entries;

    const auto *image = static_cast<const unsigned char *>(map);
    const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(image);
    bool valid = std::equal(eh->e_ident, eh->e_ident + SELFMAG, ELFMAG) && eh->e_ident[EI_CLASS] == ELFCLASS64 &&
                 eh->e_shentsize == sizeof(Elf64_Shdr) && eh->e_shoff <= size &&
                 eh->e_shnum <= (size - eh->e_shoff) / sizeof(Elf64_Shdr);
    if (valid) {
        const auto *sections = reinterpret_cast<const Elf64_Shdr *>(image + eh->e_shoff);
        // The full symbol table names local functions too; a stripped file has only the dynamic one.
        bool have_symtab = false;
        for (unsigned i = 0; i < eh->e_shnum; i++) {
            if (sections[i].sh_type == SHT_SYMTAB) {
                collect_functions(image, size, sections[i], search.bias, entries);
                have_symtab = true;
            }
        }
        if (!have_symtab)
            for (unsigned i = 0; i < eh->e_shnum; i++)
                if (sections[i].sh_type == SHT_DYNSYM)
                    collect_functions(image, size, sections[i], search.bias, entries);
    }
    ::munmap(map, size);

    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    return entries;
}

}  // namespace

bool is_function_entry(const void *addr)
{
    static const std::vector<uintptr_t> entries = load_function_entries();
    if (!addr)
        return false;
    return std::binary_search(entries.begin(), entries.end(), reinterpret_cast<uintptr_t>(addr));
}

}  // namespace kern
