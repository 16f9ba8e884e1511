// Linux: the module is a shared object opened with dlopen, and the link
// record is the user's POSIX shared-memory object "/MumbleLink.<uid>".
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "witness.h"

namespace witness {

// Mumble's record with 4-byte wide characters.
const RecordLayout kRecord{10580, 1068, 2128, 2132};

namespace {
char record_name[64];
bool record_created;   // there was none before this run
const unsigned char* view;
}  // namespace

const unsigned char* record_view() {
    if (view) return view;
    const int fd = shm_open(record_name, O_RDONLY, 0);
    if (fd < 0) return nullptr;
    struct stat st;
    void* mapped = MAP_FAILED;
    // Mapped short, the bytes past the object's end would fault when read.
    if (fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(kRecord.size))
        mapped = mmap(nullptr, kRecord.size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED) return nullptr;
    view = static_cast<const unsigned char*>(mapped);
    return view;
}

namespace {
char fifo_path[80];
}

bool block_record() {
    if (!record_created) return false;
    std::snprintf(fifo_path, sizeof fifo_path, "/dev/shm%s", record_name);
    return mkfifo(fifo_path, 0600) == 0;
}

void unblock_record() {
    unlink(fifo_path);
    fifo_path[0] = 0;
}

void clean_up() {
    if (fifo_path[0] != 0) unlink(fifo_path);
    if (record_created) shm_unlink(record_name);
    record_created = false;
}

namespace {

// A crash in the module is a failure like any other: one line saying where
// the run was, written with write() alone since it runs in a signal handler.
void on_crash(int sig) {
    const char* what = sig == SIGSEGV ? "SIGSEGV" : sig == SIGBUS ? "SIGBUS" : sig == SIGILL ? "SIGILL" : "SIGFPE";
    const char* parts[] = {"interface_witness: FAIL: ", what, " during ", step(), "\n"};
    for (const char* part : parts)
        if (write(STDOUT_FILENO, part, std::strlen(part)) < 0) break;
    clean_up();
    _exit(1);
}

}  // namespace

}  // namespace witness

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MODULE\n", argv[0]);
        return 2;
    }
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) std::signal(sig, witness::on_crash);
    std::snprintf(witness::record_name, sizeof witness::record_name, "/MumbleLink.%d", static_cast<int>(getuid()));
    const int fd = shm_open(witness::record_name, O_RDONLY, 0);
    if (fd >= 0)
        close(fd);
    else
        witness::record_created = errno == ENOENT;

    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        witness::fail("cannot load the module: %s", dlerror());
        return 1;
    }
    const auto gmod13_open = reinterpret_cast<EntryPoint>(dlsym(module, "gmod13_open"));
    if (!gmod13_open) {
        witness::fail("%s exports no gmod13_open", argv[1]);
        return 1;
    }

    const int failures = witness::run(gmod13_open);
    witness::clean_up();
    if (failures == 0) std::printf("interface_witness: ok: %s registers, links and raises as the game expects\n", argv[1]);
    return failures == 0 ? 0 : 1;
}
