// The module's own cost per attached Link call, without Lua: the module is
// loaded as the game loads it, and Link is called through a host interface
// whose operations do as little as possible.
//   module_cost                 Google Benchmark, ns/call
//   module_cost --calls N       attach, then N calls; prints the allocations
//                               made during them (for callgrind and strace)
//   module_cost --rate R --seconds S
//                               attach, then R calls a second for S seconds,
//                               asleep between them (for strace: the cost of
//                               steady play)
#include <valgrind/callgrind.h>

#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <benchmark/benchmark.h>

#include "host_slots.h"
#include "lua_base.h"
#include "module_loader.h"

// Every allocation in the process, the module's included, passes here.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
namespace {
std::atomic<long> allocations{0};
}
extern "C" void* malloc(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t k, std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(k, n);
}
extern "C" void* realloc(void* p, std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}

namespace {

using GarrysMod::Lua::CFunc;

// Arguments of every call: a position, a front and a 16-byte context.
class BenchBase final : public GarrysMod::Lua::ILuaBase {
public:
    BenchBase() { state.luabase = this; }
    lua_State state{};
    CFunc link = nullptr;
    long results = 0;
    bool opened = false;

    void Pop(int) override {}
    void SetField(int, const char* name) override {
        if (std::strcmp(name, "Link") == 0) link = pushed;
    }
    void CreateTable() override {}
    void PushBool(bool v) override { results += v; }
    // gmod13_open pushes quillop.record; after it only a failed attach pushes a reason.
    void PushString(const char*, unsigned) override {
        if (opened) std::abort();
    }
    void PushCFunction(CFunc fn) override { pushed = fn; }
    void PushSpecial(int) override {}
    const char* CheckString(int) override { return "team:blue;srv:01"; }
    double CheckNumber(int pos) override { return kArgs[pos - 1]; }
    void SetState(lua_State*) override {}

#define QUILLOP_BENCH_UNUSED(n) \
    void Slot##n() override { std::abort(); }
    QUILLOP_UNUSED_SLOTS(QUILLOP_BENCH_UNUSED)
#undef QUILLOP_BENCH_UNUSED

private:
    static constexpr double kArgs[6] = {1.5, 1.626, -3.25, 0, 0, 1};
    CFunc pushed = nullptr;
};

// Loads the module and makes the attaching call, so that what is measured
// afterwards is an attached call alone.
BenchBase& attached() {
    static BenchBase host;
    static bool ready = false;
    if (!ready) {
        quillop::LoadedModule m = quillop::load_module(QUILLOP_MODULE_PATH);
        if (!m.error.empty() || m.gmod13_open(&host.state) != 0 || !host.link) {
            std::fprintf(stderr, "module_cost: cannot load %s: %s\n", QUILLOP_MODULE_PATH, m.error.c_str());
            std::exit(1);
        }
        host.opened = true;
        host.link(&host.state);
        if (host.results != 1) {
            std::fprintf(stderr, "module_cost: Link could not attach the link record\n");
            std::exit(1);
        }
        ready = true;
    }
    return host;
}

void BM_AttachedLink(benchmark::State& s) {
    BenchBase& host = attached();
    for (auto _ : s) benchmark::DoNotOptimize(host.link(&host.state));
}
BENCHMARK(BM_AttachedLink);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--calls") == 0) {
        const long n = std::atol(argv[2]);
        BenchBase& host = attached();
        const long before = allocations.load();
        CALLGRIND_ZERO_STATS;
        CALLGRIND_START_INSTRUMENTATION;
        for (long i = 0; i < n; ++i) host.link(&host.state);
        CALLGRIND_STOP_INSTRUMENTATION;
        const long made = allocations.load() - before;
        std::printf("calls %ld, allocations %ld\n", n, made);
        return host.results == n + 1 ? 0 : 1;
    }
    if (argc == 5 && std::strcmp(argv[1], "--rate") == 0 && std::strcmp(argv[3], "--seconds") == 0) {
        const long rate = std::atol(argv[2]), n = rate * std::atol(argv[4]);
        BenchBase& host = attached();
        timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        for (long i = 0; i < n; ++i) {
            next.tv_nsec += 1000000000 / rate;
            if (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            host.link(&host.state);
        }
        std::printf("calls %ld at %ld a second\n", n, rate);
        return host.results == n + 1 ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
