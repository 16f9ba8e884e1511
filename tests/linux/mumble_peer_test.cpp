// Mumble's own link reader reads back what quillop.Link wrote, whichever
// of the two comes first. Both use the user's real link object.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

#include "lua_host.h"
#include "module_loader.h"
#include "mumble_reader.h"

namespace quillop_test {
namespace {

class MumblePeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        struct stat st;
        if (stat(object_.c_str(), &st) == 0)
            GTEST_SKIP() << object_ << " already exists: is Mumble or a game running? Not touching it.";
        module_ = load_module(QUILLOP_MODULE_PATH);
        ASSERT_EQ(module_.error, "");
        ASSERT_EQ(module_.gmod13_open(host_.state()), 0);
    }

    void TearDown() override {
        reader_.reset();
        unload_module(module_);
        if (!IsSkipped()) unlink(object_.c_str());
    }

    void start_reader() {
        reader_ = std::make_unique<MumbleReader>(mumble_reader_path());
        ASSERT_EQ(reader_->error(), "");
    }

    bool link(double x, double y, double z, double fx, double fy, double fz, const std::string& context) {
        const CallResult r = host_.call_global("quillop", "Link",
            {LuaValue::Number(x), LuaValue::Number(y), LuaValue::Number(z), LuaValue::Number(fx), LuaValue::Number(fy),
             LuaValue::Number(fz), LuaValue::String(context)});
        return r.ok && r.results.size() == 1 && r.results[0].boolean;
    }

    // What Mumble hears: the reader's view after one look.
    void expect_reader_sees(float x, float y, float z, float fx, float fy, float fz, const std::string& context) {
        ASSERT_EQ(reader_->trylock(), 1) << "the reader sees no linked game";
        MumbleFetch f{};
        ASSERT_EQ(reader_->fetch(f), 1);
        const float pos[3] = {x, y, z}, front[3] = {fx, fy, fz}, top[3] = {0, 1, 0};
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(f.avatar_pos[k], pos[k]);
            EXPECT_EQ(f.camera_pos[k], pos[k]);
            EXPECT_EQ(f.avatar_front[k], front[k]);
            EXPECT_EQ(f.camera_front[k], front[k]);
            EXPECT_EQ(f.avatar_top[k], top[k]);
            EXPECT_EQ(f.camera_top[k], top[k]);
        }
        EXPECT_EQ(f.context, context);
        EXPECT_EQ(f.identity, L"");
        EXPECT_EQ(reader_->shortname(), L"Garry's Mod");
        EXPECT_EQ(reader_->longdesc(), L"Quillop proximity chat for Garry's Mod");
    }

    const std::string object_ = "/dev/shm/MumbleLink." + std::to_string(static_cast<int>(getuid()));
    LuaHost host_;
    LoadedModule module_;
    std::unique_ptr<MumbleReader> reader_;
};

TEST_F(MumblePeerTest, ReaderStartedFirst) {
    start_reader();
    ASSERT_TRUE(link(1.5, 1.75, -3.25, 0, 0, 1, "server:a;team:red"));
    expect_reader_sees(1.5f, 1.75f, -3.25f, 0, 0, 1, "server:a;team:red");

    EXPECT_EQ(reader_->trylock(), 0) << "no new tick, nothing new to read";
    ASSERT_TRUE(link(2, 0, 2, 1, 0, 0, "b"));
    expect_reader_sees(2, 0, 2, 1, 0, 0, "b");
}

TEST_F(MumblePeerTest, ModuleStartedFirst) {
    ASSERT_TRUE(link(-8, 0.5, 4, 0.6, 0, 0.8, "server:a"));
    start_reader();
    expect_reader_sees(-8, 0.5f, 4, 0.6f, 0, 0.8f, "server:a");

    // The reader keeps 255 context bytes of the 256 the record can carry.
    const std::string longest(256, 'q');
    ASSERT_TRUE(link(1, 2, 3, 0, 0, 1, longest));
    expect_reader_sees(1, 2, 3, 0, 0, 1, longest.substr(0, 255));
}

}  // namespace
}  // namespace quillop_test
