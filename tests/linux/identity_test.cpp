// quillop.Identity(token): the token Mumble reads as the player's identity.
// A bad token changes nothing; a good one is in the record at once when
// attached, and again whenever the module names the record: after Mumble
// clears it, and at a new attach. "" clears it.
#include "module_fixture.h"

namespace quillop_test {
namespace {

const LinkCall kCall{{1, 2, 3, 4, 5, 6}, "ctx"};
constexpr long long kSecond = 1'000'000'000;

class IdentityTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        libc_shim.clock_ns = 1000 * kSecond;
    }

    CallResult identity(const LuaValue& token) { return host_.call_global("quillop", "Identity", {token}); }

    bool link_at_50() {
        libc_shim.clock_ns += kSecond / 50;
        return returned(link(kCall), true);
    }

    // The identity as Mumble reads it from the record under the name.
    std::string identity_in_record() const { return get_text(kLinuxRecord, read_object(), kLinuxRecord.identity, 256); }
};

TEST_F(IdentityTest, ABadTokenChangesNothing) {
    ASSERT_EQ(open_module(), 0);
    ASSERT_TRUE(link_at_50());
    ASSERT_TRUE(returned(identity(LuaValue::String("player_7-A")), true));
    ASSERT_EQ(identity_in_record(), "player_7-A");

    const struct {
        const char* what;
        LuaValue token;
        const char* reason;   // null: a Lua argument error
    } rows[] = {
        {"65 characters", LuaValue::String(std::string(65, 'a')), "the identity token is longer than 64 characters"},
        {"a space", LuaValue::String("a b"), "the identity token holds a character other than A-Z, a-z, 0-9, _ and -"},
        {"a dot", LuaValue::String("a.b"), "the identity token holds a character other than A-Z, a-z, 0-9, _ and -"},
        {"a byte past ASCII", LuaValue::String("caf\xc3\xa9"), "the identity token holds a character other than A-Z, a-z, 0-9, _ and -"},
        {"a table", LuaValue::NewTable(), nullptr},
        {"nothing", LuaValue::Nil(), nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const CallResult r = identity(row.token);
        if (row.reason == nullptr) {
            EXPECT_FALSE(r.ok);
        } else {
            ASSERT_TRUE(r.ok) << r.error;
            ASSERT_EQ(r.results.size(), 2u);
            EXPECT_EQ(r.results[0].type, LuaValue::Type::Boolean);
            EXPECT_FALSE(r.results[0].boolean);
            EXPECT_EQ(r.results[1].string, row.reason);
        }
        EXPECT_EQ(identity_in_record(), "player_7-A");
        ASSERT_TRUE(link_at_50());
        EXPECT_EQ(identity_in_record(), "player_7-A");
    }
    // The longest good token.
    ASSERT_TRUE(returned(identity(LuaValue::String(std::string(64, 'z'))), true));
    EXPECT_EQ(identity_in_record(), std::string(64, 'z'));
}

TEST_F(IdentityTest, ATokenOutlastsClearsAndAttachesAndEmptyClearsIt) {
    ASSERT_EQ(open_module(), 0);
    // Set before any attach: written at the attach.
    ASSERT_TRUE(returned(identity(LuaValue::String("longer-token-1")), true));
    ASSERT_TRUE(link_at_50());
    EXPECT_EQ(identity_in_record(), "longer-token-1");
    ASSERT_TRUE(returned(identity(LuaValue::String("tok")), true));
    EXPECT_EQ(identity_in_record(), "tok") << "a shorter token must end where it ends";

    // Mumble 1.3 clears the name's first character, 1.5 every byte.
    for (const bool every_byte : {false, true}) {
        SCOPED_TRACE(every_byte ? "cleared like 1.5" : "cleared like 1.3");
        Bytes b = read_object();
        if (every_byte) b.assign(b.size(), 0);
        else put_wide(kLinuxRecord, b, kLinuxRecord.name, 0, 0);
        write_object(b);
        ASSERT_TRUE(link_at_50());
        EXPECT_EQ(identity_in_record(), "tok");
    }

    // Mumble quits and the next one makes a new object: attached again.
    ASSERT_EQ(unlink(path().c_str()), 0);
    write_object(Bytes(10580, 0));
    for (int i = 0; i < 100 && identity_in_record() != "tok"; ++i) ASSERT_TRUE(link_at_50());
    EXPECT_EQ(identity_in_record(), "tok");

    ASSERT_TRUE(returned(identity(LuaValue::String("")), true));
    EXPECT_EQ(identity_in_record(), "");
    Bytes b = read_object();
    put_wide(kLinuxRecord, b, kLinuxRecord.name, 0, 0);
    write_object(b);
    ASSERT_TRUE(link_at_50());
    EXPECT_EQ(identity_in_record(), "");
}

}  // namespace
}  // namespace quillop_test
