// libFuzzer target: quillop-monitor's reader, decoder and both printers on
// objects of any size and content. Whatever the record holds, the output is
// printable ASCII and newlines, and the JSON is strict JSON.
//
// Input: flags (1 byte: 1 cut or pad to the record's size, 2 an earlier
// sample is known, 4 the tick moved, 8 another user owns it, 16 others may
// read it), the tick rate (8 bytes, a double's bits), the length of the
// object's shown name (1 byte, mod 64) and the name, then the object's bytes.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "link_monitor.h"
#include "link_record.h"
#include "strict_json.h"

namespace {

namespace monitor = quillop_monitor;
using quillop::kLinuxRecord;

// Aborting is how a libFuzzer target reports a finding: the input is kept as a crash. The output
// is printed first, since it would be lost with the process.
[[noreturn]] void fail(const std::string& what, const std::string& output) {
    std::fprintf(stderr, "monitor fuzzer: %s\n--- output ---\n%s\n---\n", what.c_str(), output.c_str());
    std::abort();
}

// A newline may stand anywhere in the text but must also end it, so empty output fails too.
void expect_printable(const std::string& out, const char* printer) {
    for (const char c : out)
        if (c != '\n' && (c < 0x20 || c > 0x7e)) fail(std::string(printer) + " printed a byte that is not printable ASCII", out);
    if (out.empty() || out.back() != '\n') fail(std::string(printer) + " did not end its output with a newline", out);
}

void expect_json_line(const std::string& out) {
    expect_printable(out, "JSON");
    // The first newline has to be the last byte. expect_printable has already refused empty
    // output, so size() - 1 cannot wrap.
    if (out.find('\n') != out.size() - 1) fail("JSON sample is not one line", out);
    const std::string why = quillop_test::StrictJson::check(out);
    if (!why.empty()) fail("not strict JSON: " + why, out);
}

// Copies the four bytes because the offset need not be aligned for the vector's storage. Nothing
// is bounds-checked, so call it only once the content is known to have the record's size.
std::uint32_t u32(const monitor::Bytes& b, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// The process id keeps fuzzers running side by side off each other's object. The name is built
// before the exit handler is registered, so the handler runs before the string is destroyed.
const std::string& object_name() {
    static const std::string name = "/quillop-fuzz-monitor." + std::to_string(getpid());
    static const int removed_at_exit = std::atexit([] { shm_unlink(name.c_str()); });
    (void)removed_at_exit;
    return name;
}

void put_object(const monitor::Bytes& content) {
    // O_TRUNC drops the bytes of the previous input, so the object's size is that of this content
    // alone, and zero when the content is empty.
    const int fd = shm_open(object_name().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) fail("cannot make the private object", "");
    if (!content.empty() && write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        fail("cannot fill the private object", "");
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    // Past the end this yields 0 and leaves `at` at size, so short input still makes a full header
    // and `data + at` below stays valid.
    auto byte = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    const std::uint8_t flags = byte();
    std::uint64_t rate_bits = 0;
    // Lowest byte first: 00 00 00 00 00 00 f0 3f becomes 0x3ff0000000000000, which is 1.0. Taking
    // raw bits also lets NaN and infinities reach the printers.
    for (int i = 0; i < 8; ++i) rate_bits |= static_cast<std::uint64_t>(byte()) << (8 * i);
    const std::size_t name_len = byte() % 64;
    std::string shown_name;
    for (std::size_t i = 0; i < name_len; ++i) shown_name += static_cast<char>(byte());
    monitor::Bytes content(data + at, data + size);
    // Without this, the decoder would be reached only by inputs whose remainder happens to have
    // exactly the record's length.
    if (flags & 1) content.resize(kLinuxRecord.size, 0);

    put_object(content);
    const monitor::RecordRead r = monitor::read_record(object_name());
    // Runs before the size is judged, so both problem printers meet the fuzzed name on every
    // input.
    for (const monitor::Printer* p : {&monitor::kTablePrinter, &monitor::kJsonPrinter}) {
        const std::string problem = p->problem(shown_name, r.why);
        if (p == &monitor::kJsonPrinter) expect_json_line(problem);
        else expect_printable(problem, "table");
    }
    if (content.size() != kLinuxRecord.size) {
        if (r.status != monitor::RecordRead::Status::WrongSize) fail("a record of the wrong size was not refused", r.why);
        return 0;
    }
    if (r.status != monitor::RecordRead::Status::Ok || r.bytes != content) fail("a whole record was not read as it is", r.why);

    const monitor::LinkSample s = monitor::decode(r.bytes);
    const std::uint32_t context_len = u32(content, kLinuxRecord.context_len);
    // The sample keeps the length as the record states it but caps the bytes: a context_len of 300
    // stays 300 with 255 bytes of context. The size is checked before memcmp relies on it, and the
    // 12 bytes of the camera's three floats are compared as bytes, so a NaN matches itself.
    if (s.version != u32(content, kLinuxRecord.uiVersion) || s.tick != u32(content, kLinuxRecord.uiTick) ||
        s.context_len != context_len || s.context.size() != (context_len < 255 ? context_len : 255) ||
        s.name.size() > 256 || s.identity.size() > 256 || s.description.size() > 2048 ||
        std::memcmp(s.context.data(), content.data() + kLinuxRecord.context, s.context.size()) != 0 ||
        std::memcmp(s.camera_top, content.data() + kLinuxRecord.fCameraTop, 12) != 0)
        fail("the sample does not hold the record's fields", "");

    monitor::Look look;
    look.object = shown_name;
    look.user = 1000;
    look.owner = flags & 8 ? 1001 : 1000;
    look.mode = flags & 16 ? 0644 : 0600;
    look.live_known = flags & 2;
    look.alive = flags & 4;
    std::memcpy(&look.rate, &rate_bits, sizeof look.rate);
    expect_printable(monitor::kTablePrinter.sample(look, s), "table");
    expect_json_line(monitor::kJsonPrinter.sample(look, s));
    return 0;
}
