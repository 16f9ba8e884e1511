// libFuzzer target: quillop.Link through our small host, with contexts of
// any length and content wherever a host may keep them, and any attach step
// failing; the record must then be exactly what the calls imply.
//
// Input: the attach (1 byte: below 64 loads the module afresh, and then its
// value mod 6 picks the attach step that fails, 0 none), flags (1 byte: 1
// remove the object before loading afresh, 4 and 8 where the context lies:
// the host's own string, an exact heap block, a page offset, or ending at
// the last byte before an unmapped page), the page offset
// (2 bytes), the context's length (2 bytes, mod 1024), six numbers (8 bytes
// each, a double's bits), then the context's bytes, repeated to its length.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "libc_shim.h"
#include "record_model.h"
#include "lua_host.h"
#include "module_loader.h"

namespace quillop_test {
namespace {

constexpr std::size_t kPage = 4096;
constexpr Step kSteps[] = {Step::None, Step::Ftruncate, Step::ShmOpen, Step::Fstat, Step::Mmap, Step::MmapNull};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "link fuzzer: %s\n", what.c_str());
    std::abort();
}

const std::string& object_name() {
    static const std::string name = "/quillop-fuzz-link." + std::to_string(getpid());
    static const int removed_at_exit = std::atexit([] { shm_unlink(name.c_str()); });
    (void)removed_at_exit;
    return name;
}

std::string object_path() { return "/dev/shm" + object_name(); }

// The object's bytes, or nothing when it does not exist.
Bytes read_object(bool& exists) {
    Bytes b;
    const int fd = ::open(object_path().c_str(), O_RDONLY);
    exists = fd >= 0;
    if (fd < 0) return b;
    struct stat st;
    if (fstat(fd, &st) != 0) fail("cannot stat the object");
    b.resize(static_cast<std::size_t>(st.st_size));
    if (pread(fd, b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) fail("cannot read the object");
    ::close(fd);
    return b;
}

// A module unloaded without releasing its record leaves the mapping
// behind; drop those so that thousands of reloads do not pile them up.
void unmap_leftovers() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const std::string path = object_path();
    while (std::getline(maps, line)) {
        if (line.find(path) == std::string::npos) continue;
        unsigned long from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2) munmap(reinterpret_cast<void*>(from), to - from);
    }
}

struct Loaded {
    LoadedModule module;
    std::unique_ptr<LuaHost> host;

    void load() {
        if (module.handle) {
            module.gmod13_close(host->state());
            unload_module(module);
            unmap_leftovers();
        }
        host = std::make_unique<LuaHost>();
        module = load_module(QUILLOP_MODULE_PATH);
        if (!module.error.empty()) fail("cannot load the module: " + module.error);
        if (module.gmod13_open(host->state()) != 0) fail("gmod13_open failed");
    }
};

// Two pages, the second unmapped.
char* guarded_page() {
    static char* page = [] {
        char* p = static_cast<char*>(mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (p == MAP_FAILED || mprotect(p + kPage, kPage, PROT_NONE) != 0) fail("cannot set up the guarded page");
        return p;
    }();
    return page;
}

// `after` is what a failed attach may leave: `before` untouched, at most
// cut or grown with zeros by the sizing step.
bool only_resized(const Bytes& before, const Bytes& after) {
    for (std::size_t i = 0; i < after.size(); ++i)
        if (after[i] != (i < before.size() ? before[i] : 0)) return false;
    return true;
}

}  // namespace
}  // namespace quillop_test

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillop_test;
    static Loaded loaded;

    std::size_t at = 0;
    auto byte = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    const std::uint8_t attach = byte(), flags = byte();
    const bool fresh = attach < 64 || !loaded.module.handle;   // a quarter of the inputs: reloading is slow
    const Step step = fresh ? kSteps[attach % 6] : Step::None;   // only an attach can fail
    const std::size_t offset = (byte() | static_cast<std::size_t>(byte()) << 8) % kPage;
    const std::size_t length = (byte() | static_cast<std::size_t>(byte()) << 8) % 1024;
    std::vector<LuaValue> args;
    float position[3], front[3];
    for (int i = 0; i < 6; ++i) {
        std::uint64_t bits = 0;
        for (int k = 0; k < 8; ++k) bits |= static_cast<std::uint64_t>(byte()) << (8 * k);
        double d;
        std::memcpy(&d, &bits, 8);
        args.push_back(LuaValue::Number(d));
        (i < 3 ? position[i] : front[i - 3]) = static_cast<float>(d);
    }
    // The context's bytes are the rest of the input, repeated to its length.
    std::string context(length, 'q');
    for (std::size_t i = 0; at < size && i < length; ++i) context[i] = static_cast<char>(data[at + i % (size - at)]);

    // Where the host keeps the string: its own copy, an exact heap block,
    // somewhere in a page, or ending right before an unmapped page.
    const int placement = (flags >> 2) & 3;
    std::unique_ptr<char[]> heap;
    const char* placed = nullptr;
    if (placement == 1) {
        heap.reset(new char[context.size() + 1]);
        std::memcpy(heap.get(), context.data(), context.size());
        heap[context.size()] = 0;
        placed = heap.get();
    } else if (placement >= 2) {
        if (context.size() > kPage - 1) context.resize(kPage - 1);
        const std::size_t start = placement == 3 || offset + context.size() + 1 > kPage ? kPage - context.size() - 1 : offset;
        char* page = guarded_page();
        std::memset(page, 'G', kPage);
        std::memcpy(page + start, context.data(), context.size());
        page[start + context.size()] = 0;
        placed = page + start;
    }
    args.push_back(LuaValue::String(context));
    const std::string taken = context.substr(0, std::min(context.find('\0'), std::size_t{256}));

    if (fresh) {
        if (flags & 1) shm_unlink(object_name().c_str());
        libc_shim.reset();
        libc_shim.shm_name = object_name();
        loaded.load();
    }
    LuaHost& host = *loaded.host;
    host.string_override = placed;

    bool existed, exists;
    const Bytes before = read_object(existed);
    if (step != Step::None) {
        libc_shim.fail = step;
        host.trace.clear();
        const CallResult r = host.call_global("quillop", "Link", args);
        libc_shim.fail = Step::None;
        if (!r.ok || r.results.size() != 2 || r.results[0].boolean || r.results[1].type != LuaValue::Type::String ||
            r.results[1].string.empty())
            fail("a failed attach did not return false and a reason");
        const Bytes after = read_object(exists);
        if (exists && !only_resized(before, after)) fail("a failed attach wrote into the record");
        if (!libc_shim.live.empty()) fail("a failed attach left a descriptor open");
    }

    const Bytes start = read_object(existed);
    host.trace.clear();
    const CallResult r = host.call_global("quillop", "Link", args);
    if (!r.ok || r.results.size() != 1 || !r.results[0].boolean) fail("Link did not return true");
    const Bytes record = read_object(exists);
    Bytes expected_before = start;
    expected_before.resize(kLinuxRecord.size, 0);
    LinkValues call{{position[0], position[1], position[2]}, {front[0], front[1], front[2]}, taken};
    const std::string diff = first_difference(kLinuxRecord, expected_record(kLinuxRecord, expected_before, {call}), record);
    if (!diff.empty()) fail("record differs: " + diff);
    return 0;
}
