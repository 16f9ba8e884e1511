// The Windows tests' program. Started with --dump-link it is instead the
// "other process" that reads the record through its own view.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "link_object.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--dump-link") == 0) return quillop_test::dump_link();

    // Plain \n line ends, so CTest can read the list of tests through Wine.
    _setmode(_fileno(stdout), _O_BINARY);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
