// mumble-link-peer: Mumble's Windows link plugin in a process of its own,
// for the peer tests (support/mumble_process.h).
//   mumble-link-peer PLUGIN.dll
#include <cstdio>

#include "mumble_process.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mumble-link-peer PLUGIN.dll\n");
        return 2;
    }
    return quillop::serve_mumble_plugin(argv[1]);
}
