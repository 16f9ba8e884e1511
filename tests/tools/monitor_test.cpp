// quillop-monitor against a private shared-memory object of the test's own,
// so the user's real link record is never touched.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record_model.h"

using namespace quillop_test;

namespace {

struct Output {
    int status;
    std::string out;   // stdout and stderr together
};

class MonitorTest : public ::testing::Test {
protected:
    const std::string object = "/quillop-monitor-test." + std::to_string(getpid());

    void TearDown() override { shm_unlink(object.c_str()); }

    void create(const Bytes& bytes) {
        const int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
    }

    Output monitor(const std::string& options) {
        const std::string cmd = std::string(QUILLOP_MONITOR) + " --object " + object + " " + options + " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        Output r{-1, ""};
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        const int st = pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return r;
    }

    bool exists() {
        const int fd = shm_open(object.c_str(), O_RDONLY, 0);
        if (fd >= 0) close(fd);
        return fd >= 0;
    }
};

// A record as the module leaves it after two calls, on top of an old tick.
Bytes linked_record(const std::string& context) {
    Bytes before(kLinuxRecord.size, 0);
    put_u32(before, kLinuxRecord.uiTick, 41);
    return expected_record(kLinuxRecord, before,
                           {{{9, 9, 9}, {1, 0, 0}, "old"}, {{1.5f, 1.625f, -3.25f}, {0, 0, 1}, context}});
}

}  // namespace

TEST_F(MonitorTest, MissingRecordIsOneLineAndIsNotCreated) {
    for (const char* mode : {"", "--once", "--json"}) {
        const Output r = monitor(mode);
        EXPECT_NE(r.status, 0) << mode;
        EXPECT_EQ(r.out, "no link record: " + object + " does not exist; start Mumble or the game first\n") << mode;
    }
    EXPECT_FALSE(exists());
}

TEST_F(MonitorTest, WrongSizeIsReportedNotRead) {
    Bytes windows_sized(kWindowsRecord.size, 0);
    put_u32(windows_sized, 0, 2);
    create(windows_sized);
    const Output r = monitor("");
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "link record " + object + " has 5460 bytes, not the 10580 of Mumble's Linux record; not reading it\n");
}

TEST_F(MonitorTest, TableShowsWhatMumbleReads) {
    create(linked_record(std::string("team:\"red\"\x01\xff", 12)));
    const Output r = monitor("--once");
    EXPECT_EQ(r.status, 0) << r.out;
    for (const std::string& line : std::vector<std::string>{
             "link record " + object + "\n",
             "  name          Garry's Mod\n",
             "  description   Quillop proximity chat for Garry's Mod\n",
             std::string("  version       2\n"),
             std::string("  tick          43\n"),
             std::string("  position      (   1.500,    1.625,   -3.250)   (   1.500,    1.625,   -3.250)\n"),
             std::string("  front         (   0.000,    0.000,    1.000)   (   0.000,    0.000,    1.000)\n"),
             std::string("  top           (   0.000,    1.000,    0.000)   (   0.000,    1.000,    0.000)\n"),
             std::string("  context       12 bytes \"team:\\\"red\\\"\\x01\\xff\"\n"),
             std::string("  identity      \"\"\n")})
        EXPECT_NE(r.out.find(line), std::string::npos) << "missing: " << line << "in:\n" << r.out;
    EXPECT_EQ(r.out.find('\033'), std::string::npos);
}

TEST_F(MonitorTest, JsonIsOneObjectPerSample) {
    create(linked_record("ctx"));
    const Output r = monitor("--json");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"object\": \"" + object +
                         "\", \"version\": 2, \"tick\": 43, \"name\": \"Garry's Mod\", \"description\": \"Quillop "
                         "proximity chat for Garry's Mod\", \"avatar\": {\"position\": [1.5, 1.625, -3.25], \"front\": "
                         "[0, 0, 1], \"top\": [0, 1, 0]}, \"camera\": {\"position\": [1.5, 1.625, -3.25], \"front\": "
                         "[0, 0, 1], \"top\": [0, 1, 0]}, \"context_len\": 3, \"context\": \"ctx\", \"identity\": \"\"}\n");
}

// Values that plain JSON and a plain table cannot carry as they are.
TEST_F(MonitorTest, OddValuesAreShownNotMisread) {
    Bytes b = linked_record("x");
    const float nan = __builtin_nanf(""), inf = __builtin_inff();
    put_u32(b, kLinuxRecord.fAvatarPosition, float_bits(nan));
    put_u32(b, kLinuxRecord.fAvatarPosition + 4, float_bits(inf));
    put_u32(b, kLinuxRecord.fAvatarPosition + 8, float_bits(-inf));
    put_u32(b, kLinuxRecord.context_len, 1000);   // "x" over "old", then zeros
    put_u32(b, kLinuxRecord.uiVersion, 0);
    put_wide(kLinuxRecord, b, kLinuxRecord.identity, 0, 0x263a);
    create(b);

    const Output table = monitor("");
    EXPECT_NE(table.out.find("  position      (     nan,      inf,     -inf)"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("  context       255 bytes \"xld\\x00\\x00"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("(context_len 1000; Mumble keeps 255)"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("  version       0  (Mumble ignores the record: no game linked)"), std::string::npos);
    EXPECT_NE(table.out.find("  identity      \"\\u{263a}\""), std::string::npos) << table.out;

    const Output json = monitor("--json");
    EXPECT_NE(json.out.find("\"position\": [\"nan\", \"inf\", \"-inf\"]"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"context_len\": 1000, \"context\": \"xld\\u0000\\u0000"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"identity\": \"\\u263a\""), std::string::npos) << json.out;
}

// Off a terminal, watching prints samples one after another without cursor
// movement, and a tick that does not move means no writer.
TEST_F(MonitorTest, WatchWithoutTerminal) {
    create(linked_record("ctx"));
    const Output r = monitor("--watch --interval 0.05 --seconds 0.2");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find('\033'), std::string::npos);
    EXPECT_NE(r.out.find("  tick          43  no writer (tick not advancing)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0 ticks seen (0.0/s)\n"), std::string::npos) << r.out;

    const Output json = monitor("--watch --json --interval 0.05 --seconds 0.2");
    EXPECT_NE(json.out.find("\"alive\": false, \"rate\": 0.0, "), std::string::npos) << json.out;
}
