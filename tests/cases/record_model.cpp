/*
 * Compares two record images byte by byte and turns the first mismatch into one line of text,
 * using the layout's offsets to name the field it falls in.
 */
#include "record_model.h"

#include <cstdio>

namespace quillop_test {

std::string first_difference(const RecordLayout& l, const Bytes& expected, const Bytes& actual) {
    // Checked first because the loop below indexes both buffers by the length of one.
    if (expected.size() != actual.size())
        return "size " + std::to_string(actual.size()) + ", expected " + std::to_string(expected.size());
    // Must stay in ascending offset order, since the lookup keeps the last entry that matches.
    const struct {
        const char* name;
        std::size_t at;
    } fields[] = {{"uiVersion", l.uiVersion},
                  {"uiTick", l.uiTick},
                  {"fAvatarPosition", l.fAvatarPosition},
                  {"fAvatarFront", l.fAvatarFront},
                  {"fAvatarTop", l.fAvatarTop},
                  {"name", l.name},
                  {"fCameraPosition", l.fCameraPosition},
                  {"fCameraFront", l.fCameraFront},
                  {"fCameraTop", l.fCameraTop},
                  {"identity", l.identity},
                  {"context_len", l.context_len},
                  {"context", l.context},
                  {"description", l.description}};
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (expected[i] == actual[i]) continue;
        const char* field = "?";
        std::size_t start = 0;
        // With fields at 0 and 4, byte 6 matches both and ends as the second field + 2.
        for (const auto& f : fields)
            if (f.at <= i) field = f.name, start = f.at;
        char line[160];
        std::snprintf(line, sizeof line, "byte %zu (%s + %zu) is 0x%02x, expected 0x%02x", i, field, i - start, actual[i],
                      expected[i]);
        return line;
    }
    return "";
}

}  // namespace quillop_test
