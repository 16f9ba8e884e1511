// What gmod13_open and gmod13_close do to the host, and what they leave alone.
#include "module_fixture.h"

namespace quillop_test {
namespace {

// The tests below look at the return value, the tick and what is held, so the values in this call
// do not matter; each successful call moves uiTick up by one.
const LinkCall kCall{{1, 2, 3, 0, 0, 1}, "ctx"};

TEST_F(ModuleTest, OpenRegistersLinkAndAttachesNothing) {
    EXPECT_EQ(open_module(), 0);
    // The whole trace is compared, so order counts. Each SetField(-2,...) pops the value just
    // pushed into the table beneath it, the last one stores the finished table as quillop in the
    // table from PushSpecial(0), and Pop(1) removes that one. A new field in the module needs its
    // push and its SetField here, and the size below raised.
    EXPECT_EQ(host_.trace, (Trace{"PushSpecial(0)", "CreateTable()", "PushCFunction()", "SetField(-2,Link)", "PushCFunction()",
                                  "SetField(-2,Mumble)", "PushCFunction()", "SetField(-2,Identity)", "PushCFunction()", "SetField(-2,Record)", "PushString(\"/dev/shm" + link_name() + "\")", "SetField(-2,record)",
                                  "SetField(-2,quillop)", "Pop(1)"}));
    EXPECT_EQ(host_.stack_size(), 0u);

    const LuaValue& quillop = host_.globals()["quillop"];
    ASSERT_EQ(quillop.type, LuaValue::Type::Table);
    ASSERT_EQ(quillop.table->size(), 5u);
    EXPECT_EQ(quillop.table->at("Link").type, LuaValue::Type::Function);
    EXPECT_EQ(quillop.table->at("Mumble").type, LuaValue::Type::Function);
    EXPECT_EQ(quillop.table->at("Identity").type, LuaValue::Type::Function);
    EXPECT_EQ(quillop.table->at("Record").type, LuaValue::Type::Function);
    EXPECT_EQ(quillop.table->at("record").string, "/dev/shm" + link_name()) << "quillop.record names another record";

    // Opening only names the record. The object is first opened by a Link call, so a game that
    // never links leaves nothing in /dev/shm.
    EXPECT_EQ(libc_shim.shm_opens, 0);
    EXPECT_EQ(libc_shim.mmaps, 0);
    EXPECT_FALSE(object_exists());
}

TEST_F(ModuleTest, ExportedBodiesRegisterLikeTheEntryPoints) {
    using Body = int (*)(GarrysMod::Lua::ILuaBase*);
    // These are mangled C++ names: 16 is the length of gmod13_open__Imp, and the parameter type is
    // spelled out after it. Renaming the function or changing its parameter changes the symbol and
    // the lookup fails; the return type is not part of the name, so the cast must be kept right by
    // hand. Unlike the entry points, which get host_.state(), these bodies take the ILuaBase
    // itself.
    auto open_body = reinterpret_cast<Body>(module_symbol(module_, "_Z16gmod13_open__ImpPN9GarrysMod3Lua8ILuaBaseE"));
    auto close_body = reinterpret_cast<Body>(module_symbol(module_, "_Z17gmod13_close__ImpPN9GarrysMod3Lua8ILuaBaseE"));
    ASSERT_NE(open_body, nullptr);
    ASSERT_NE(close_body, nullptr);
    EXPECT_EQ(open_body(&host_), 0);
    EXPECT_TRUE(returned(link(kCall), true));
    // Drops what opening and linking recorded, so that the check after close sees the calls of
    // close alone.
    host_.trace.clear();
    EXPECT_EQ(close_body(&host_), 0);
    EXPECT_TRUE(host_.trace.empty());
}

// The game closes and reopens its Lua state on every map change: close lets
// go of the mapping and the descriptor, leaves the record and its name for
// Mumble, and a later call in the same load attaches again.
TEST_F(ModuleTest, CloseReleasesTheRecordAndKeepsTheTable) {
    ASSERT_EQ(open_module(), 0);
    // Counted before the first Link call, so the descriptor that attaching holds is not in the
    // baseline and must be gone after close.
    const int descriptors = open_descriptors();
    ASSERT_TRUE(returned(link(kCall), true));
    host_.trace.clear();

    EXPECT_EQ(module_.gmod13_close(host_.state()), 0);
    EXPECT_TRUE(host_.trace.empty()) << "gmod13_close must not touch the host";
    EXPECT_EQ(host_.globals()["quillop"].type, LuaValue::Type::Table);
    EXPECT_TRUE(libc_shim.mapped.empty());
    EXPECT_TRUE(libc_shim.live.empty());
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(mappings_of(path()), 0);
    EXPECT_EQ(get_u32(read_object(), kLinuxRecord.uiTick), 1u) << "the record stays for Mumble";

    EXPECT_EQ(module_.gmod13_close(host_.state()), 0) << "a second close has nothing left to release";
    EXPECT_TRUE(returned(link(kCall), true));
    EXPECT_EQ(libc_shim.shm_opens, 2) << "attached again after close";
    // The tick goes from 1 to 2 across the close: attaching again carries on from the record and
    // does not reset it.
    EXPECT_EQ(get_u32(read_object(), kLinuxRecord.uiTick), 2u);
}

// Load, one call, close, unload, a thousand times: nothing piles up.
TEST_F(ModuleTest, ReloadCyclesLeaveNothingBehind) {
    // The fixture's own module goes first, so the baseline is taken with none loaded, the state in
    // which each cycle ends.
    unload_module(module_);
    const int descriptors = open_descriptors();
    for (int i = 0; i < 1000; ++i) {
        module_ = load_module(QUILLOP_MODULE_PATH);
        ASSERT_EQ(module_.error, "");
        ASSERT_EQ(open_module(), 0);
        ASSERT_TRUE(returned(link(kCall), true)) << "cycle " << i;
        ASSERT_EQ(module_.gmod13_close(host_.state()), 0);
        unload_module(module_);
    }
    EXPECT_EQ(mappings_of(path()), 0);
    EXPECT_TRUE(libc_shim.mapped.empty());
    // One mapping is made per cycle and must be unmapped exactly once, by close or by the unload.
    EXPECT_EQ(libc_shim.munmaps, 1000);
    EXPECT_EQ(open_descriptors(), descriptors);
    // The name survives every cycle, so all 1000 calls land in one object, each adding 1 to its
    // tick.
    EXPECT_EQ(get_u32(read_object(), kLinuxRecord.uiTick), 1000u);
}

TEST_F(ModuleTest, SecondOpenReplacesTheTableAndKeepsTheAttachment) {
    ASSERT_EQ(open_module(), 0);
    ASSERT_TRUE(returned(link(kCall), true));
    const auto first = host_.globals()["quillop"].table;

    ASSERT_EQ(open_module(), 0);
    // Compares which table it is, not what it holds, since both have the same fields.
    EXPECT_NE(host_.globals()["quillop"].table, first);
    EXPECT_TRUE(returned(link(kCall), true));
    // Still the one open from the first call: the attachment belongs to the loaded module, not to
    // the Lua table, so opening again without a close must not attach twice.
    EXPECT_EQ(libc_shim.shm_opens, 1);
    EXPECT_EQ(get_u32(read_object(), kLinuxRecord.uiTick), 2u);
}

TEST_F(ModuleTest, ReloadedModuleStartsUnattached) {
    ASSERT_EQ(open_module(), 0);
    ASSERT_TRUE(returned(link(kCall), true));
    // Unloaded while still attached, with no gmod13_close before it, unlike the reload cycles
    // above.
    unload_module(module_);

    module_ = load_module(QUILLOP_MODULE_PATH);
    ASSERT_EQ(module_.error, "");
    ASSERT_EQ(open_module(), 0);
    EXPECT_TRUE(returned(link(kCall), true));
    EXPECT_EQ(libc_shim.shm_opens, 2) << "a new instance attaches again";
    // The new instance has made only one call, so a tick of 2 shows that it counted on from the 1
    // left in the record.
    EXPECT_EQ(get_u32(read_object(), kLinuxRecord.uiTick), 2u) << "to the same object";
}

}  // namespace
}  // namespace quillop_test
