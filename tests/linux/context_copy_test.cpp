// The context's bytes wherever the host keeps them: at every alignment, and
// right up against an unmapped page, where reading one byte too far faults.
#include <sys/mman.h>

#include "module_fixture.h"

namespace quillop_test {
namespace {

// Two pages, the second unmapped: a string placed to end at the first page's
// last byte has nothing readable after it.
class GuardedPage {
public:
    GuardedPage() {
        base_ = static_cast<char*>(mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base_ + kPage, kPage, PROT_NONE);
    }
    ~GuardedPage() { munmap(base_, 2 * kPage); }

    // Copies bytes (and a terminator) so that they start `offset` bytes into
    // the page, or, with offset < 0, so that the terminator is its last byte.
    const char* place(const std::string& bytes, long offset) {
        const long at = offset >= 0 ? offset : static_cast<long>(kPage) - static_cast<long>(bytes.size()) - 1;
        std::memset(base_, 'G', kPage);
        std::memcpy(base_ + at, bytes.data(), bytes.size());
        base_[at + static_cast<long>(bytes.size())] = 0;
        return base_ + at;
    }

    static constexpr std::size_t kPage = 4096;

private:
    char* base_;
};

TEST_F(ModuleTest, ContextIsCopiedExactlyWhereverItLies) {
    ASSERT_EQ(open_module(), 0);
    GuardedPage page;
    // Page offsets: each alignment, the last start that keeps 256 bytes in the
    // page and the first that does not; -1 ends the string at the page's end.
    std::vector<std::pair<std::size_t, long>> places;
    for (std::size_t length : {0, 1, 7, 8, 9, 15, 16, 17, 63, 255, 256, 257, 300, 1000})
        for (long offset : {0, 1, 2, 3, 4, 5, 6, 7, 3840, 3841, 4000})
            if (offset + static_cast<long>(length) + 1 <= static_cast<long>(GuardedPage::kPage)) places.push_back({length, offset});
    // Ending at the page's end with every length up to past the cap starts a
    // string at every offset near the limit of the word-wise copy, so moving
    // that limit later by even one byte reads into the unmapped page.
    for (std::size_t length = 0; length <= 300; ++length) places.push_back({length, -1});

    const std::string filler(256, 'E');
    for (const auto& [length, offset] : places) {
        SCOPED_TRACE("length " + std::to_string(length) + ", offset " + std::to_string(offset));
        host_.string_override = nullptr;
        ASSERT_TRUE(returned(link({{0, 0, 0, 0, 0, 1}, filler}), true));

        std::string text;
        for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
        host_.string_override = page.place(text, offset);
        ASSERT_TRUE(returned(link({{0, 0, 0, 0, 0, 1}, "ignored"}), true));

        const Bytes record = read_object();
        const std::size_t n = length < 256 ? length : 256;
        const std::string expected = text.substr(0, n) + filler.substr(n);
        EXPECT_EQ(get_u32(record, kLinuxRecord.context_len), n);
        EXPECT_EQ(std::string(record.begin() + kLinuxRecord.context, record.begin() + kLinuxRecord.context + 256), expected);
    }
}

TEST_F(ModuleTest, ContextStopsAtTheFirstZeroInAnyByteOfAWord) {
    ASSERT_EQ(open_module(), 0);
    const std::string filler(256, 'E');
    for (std::size_t zero_at = 0; zero_at < 24; ++zero_at) {
        SCOPED_TRACE("zero at " + std::to_string(zero_at));
        ASSERT_TRUE(returned(link({{0, 0, 0, 0, 0, 1}, filler}), true));
        // Bytes around 0x00 and 0x80 are the ones a word-wise zero test gets wrong.
        std::string text;
        for (int i = 0; i < 32; ++i) text += "\x80\x01\xff\x7f"[i % 4];
        text[zero_at] = 0;
        text[zero_at + 3] = 0;   // a later zero must not matter
        ASSERT_TRUE(returned(link({{0, 0, 0, 0, 0, 1}, text}), true));
        const Bytes record = read_object();
        EXPECT_EQ(get_u32(record, kLinuxRecord.context_len), zero_at);
        EXPECT_EQ(std::string(record.begin() + kLinuxRecord.context, record.begin() + kLinuxRecord.context + 256),
                  text.substr(0, zero_at) + filler.substr(zero_at));
    }
}

}  // namespace
}  // namespace quillop_test
