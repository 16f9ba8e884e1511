// quillop-monitor against a private shared-memory object of the test's own,
// so the user's real link record is never touched. The program runs from
// an argument vector, never through a shell, so any checkout path works.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link_monitor.h"
#include "record_model.h"

extern char** environ;

namespace quillop_test {
namespace {

namespace monitor = quillop_monitor;

struct Outcome {
    int exit_code = -1;   // -1 when it did not exit by itself
    int signal = 0;       // what ended it otherwise
    bool timed_out = false;
    std::string out, err;
};

// Runs the monitor with these arguments, capturing stdout and stderr apart;
// one that has not ended after `limit` seconds is killed and says so. The
// limit only catches a monitor that hangs, so it is generous: an emulated
// guest on a busy machine runs several times slower.
Outcome run_monitor(const std::vector<std::string>& args, double limit = 60) {
    Outcome r;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> argv_s{QUILLOP_MONITOR};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, QUILLOP_MONITOR, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(out[0]);
        close(err[0]);
        r.err = std::string("posix_spawn: ") + std::strerror(spawned);
        return r;
    }

    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_pipes = 2;
    while (open_pipes > 0) {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        const double left = limit - (static_cast<double>(t.tv_sec - start.tv_sec) + (t.tv_nsec - start.tv_nsec) * 1e-9);
        if (left <= 0) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left * 1000) + 1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    for (const pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}

std::string describe(const Outcome& r) {
    return "exit " + std::to_string(r.exit_code) + ", signal " + std::to_string(r.signal) +
           (r.timed_out ? ", timed out" : "") + "\nstdout:\n" + r.out + "stderr:\n" + r.err;
}

class MonitorTest : public ::testing::Test {
protected:
    const std::string object = "/quillop-monitor-test." + std::to_string(getpid());
    const std::string path = "/dev/shm" + object;

    void TearDown() override {
        if (shrinker_ > 0) {
            kill(shrinker_, SIGKILL);
            waitpid(shrinker_, nullptr, 0);
        }
        unlink(path.c_str());
        rmdir(path.c_str());
    }

    void create(const Bytes& bytes, mode_t mode = 0600) {
        const int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ASSERT_EQ(fchmod(fd, mode), 0);
        close(fd);
    }

    Outcome monitor(std::vector<std::string> options) {
        options.insert(options.begin(), {"--object", object});
        return run_monitor(options);
    }

    bool exists() {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }

    // A process that cuts the object to nothing and restores it, over and
    // over, until the test ends.
    void keep_resizing() {
        shrinker_ = fork();
        ASSERT_GE(shrinker_, 0);
        if (shrinker_ == 0) {
            const int fd = ::open(path.c_str(), O_RDWR);
            for (;;) {
                if (fd < 0 || ftruncate(fd, 0) != 0 || ftruncate(fd, kLinuxRecord.size) != 0) _exit(1);
            }
        }
    }

private:
    pid_t shrinker_ = 0;
};

// A record as the module leaves it after two calls, on top of an old tick.
Bytes linked_record(const std::string& context) {
    Bytes before(kLinuxRecord.size, 0);
    put_u32(before, kLinuxRecord.uiTick, 41);
    return expected_record(kLinuxRecord, before,
                           {{{9, 9, 9}, {1, 0, 0}, "old"}, {{1.5f, 1.625f, -3.25f}, {0, 0, 1}, context}});
}

TEST_F(MonitorTest, MissingRecordIsOneLineExitOneAndIsNotCreated) {
    for (const char* mode : {"--once", "--json"}) {
        const Outcome r = monitor({mode});
        EXPECT_EQ(r.exit_code, 1) << mode << ": " << describe(r);
        EXPECT_EQ(r.out, "") << mode;
        EXPECT_EQ(r.err, "no link record: " + object + " does not exist; start Mumble or the game first\n") << mode;
    }
    EXPECT_EQ(monitor({}).exit_code, 1);
    EXPECT_FALSE(exists());
}

struct Unreadable {
    const char* name;
    std::function<void(const std::string& path)> plant;
    std::string before, after;   // the message around the object's name
};

// What sits under the name is not read unless it is a regular object of the
// record's size: a FIFO must not hang the monitor, a link is not followed.
TEST_F(MonitorTest, AnythingButARecordIsRefusedWithoutWaiting) {
    const std::vector<Unreadable> cases{
        {"wrong size",
         [](const std::string& p) {
             const int fd = ::open(p.c_str(), O_RDWR | O_CREAT, 0600);
             ASSERT_EQ(ftruncate(fd, kWindowsRecord.size), 0);
             close(fd);
         },
         "link record ", " has 5460 bytes, not the 10580 of Mumble's Linux record; not reading it"},
        {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "not a link record: ",
         " is a FIFO; not reading it"},
        {"directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, "not a link record: ",
         " is a directory; not reading it"},
        {"symbolic link", [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
         "not a link record: ", " is a symbolic link; not following it"},
    };
    for (const Unreadable& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant(path);
        const std::string message = c.before + object + c.after;
        for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"--json"}}) {
            const Outcome r = monitor(mode);
            EXPECT_EQ(r.exit_code, 1) << describe(r);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, message + "\n");
        }
        const Outcome watched = monitor({"--watch", "--json", "--interval", "0.05", "--seconds", "0"});
        EXPECT_EQ(watched.exit_code, 0) << describe(watched);
        EXPECT_NE(watched.out.find("\"error\": \"" + message + "\"}\n"), std::string::npos) << watched.out;
        unlink(path.c_str());
        rmdir(path.c_str());
    }
}

TEST_F(MonitorTest, TableShowsWhatMumbleReads) {
    create(linked_record(std::string("team:\"red\"\x01\xff", 12)));
    const Outcome r = monitor({"--once"});
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    for (const std::string& line : std::vector<std::string>{
             "link record " + object + "\n",
             "  name          Garry's Mod\n",
             "  description   Quillop proximity chat for Garry's Mod\n",
             "  version       2\n",
             "  tick          43\n",
             "  position      (   1.500,    1.625,   -3.250)   (   1.500,    1.625,   -3.250)\n",
             "  front         (   0.000,    0.000,    1.000)   (   0.000,    0.000,    1.000)\n",
             "  top           (   0.000,    1.000,    0.000)   (   0.000,    1.000,    0.000)\n",
             "  context       12 bytes \"team:\\\"red\\\"\\x01\\xff\"\n",
             "  identity      \"\"\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << "missing: " << line << "in:\n" << r.out;
    EXPECT_EQ(r.out.find('\033'), std::string::npos);
    EXPECT_EQ(r.out.find("warning"), std::string::npos) << "the user's own private record needs no remark";
}

TEST_F(MonitorTest, JsonIsOneObjectPerSample) {
    create(linked_record("ctx"));
    const Outcome r = monitor({"--json"});
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.out, "{\"object\": \"" + object + "\", \"owner\": " + std::to_string(getuid()) +
                         ", \"version\": 2, \"tick\": 43, \"name\": \"Garry's Mod\", \"description\": \"Quillop "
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
    // A character, a lone surrogate, one past the last code point, a
    // character past U+FFFF, and a backslash.
    const std::uint32_t identity[] = {0x263a, 0xd800, 0x110000, 0x1f600, '\\'};
    for (std::size_t i = 0; i < 5; ++i) put_wide(kLinuxRecord, b, kLinuxRecord.identity, i, identity[i]);
    create(b);

    const Outcome table = monitor({});
    EXPECT_NE(table.out.find("  position      (     nan,      inf,     -inf)"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("  context       255 bytes \"xld\\x00\\x00"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("(context_len 1000; Mumble keeps 255)"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("  version       0  (Mumble ignores the record: no game linked)"), std::string::npos);
    EXPECT_NE(table.out.find("  identity      \"\\u{263a}\\u{fffd}\\u{fffd}\\u{1f600}\\\\\""), std::string::npos)
        << table.out;

    const Outcome json = monitor({"--json"});
    EXPECT_NE(json.out.find("\"position\": [\"nan\", \"inf\", \"-inf\"]"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"context_len\": 1000, \"context\": \"xld\\u0000\\u0000"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"identity\": \"\\u263a\\ufffd\\ufffd\\ud83d\\ude00\\\\\""), std::string::npos) << json.out;
}

// Off a terminal, watching prints samples one after another without cursor
// movement, and a tick that does not move means no writer. A watch takes two
// samples however short it is asked to be, so that verdict never depends on
// how fast the machine is.
TEST_F(MonitorTest, WatchWithoutTerminal) {
    create(linked_record("ctx"));
    const Outcome r = monitor({"--watch", "--interval", "0.05", "--seconds", "0"});
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.out.find('\033'), std::string::npos);
    EXPECT_NE(r.out.find("  tick          43\n"), std::string::npos) << "the first sample knows no writer yet:\n" << r.out;
    EXPECT_NE(r.out.find("  tick          43  no writer (tick not advancing)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" s, 2 samples: tick 43 -> 43, 0 ticks seen (0.0/s)\n"), std::string::npos) << r.out;

    const Outcome json = monitor({"--watch", "--json", "--interval", "0.05", "--seconds", "0"});
    EXPECT_NE(json.out.find("\"alive\": false, \"rate\": 0.0, "), std::string::npos) << json.out;
}

// The record is copied out, never mapped: an object cut short while it is
// being watched is a sample to skip, not a SIGBUS.
TEST_F(MonitorTest, WatchSurvivesTheObjectShrinking) {
    create(linked_record("ctx"));
    keep_resizing();
    const Outcome r = monitor({"--watch", "--json", "--interval", "0.01", "--seconds", "1.5"});
    EXPECT_EQ(r.signal, 0) << describe(r);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
}

// A record the user does not own, or that others may read, is shown with
// a line that says so; as root the test can give one to another user.
TEST_F(MonitorTest, RecordThatIsNotPrivateIsShownWithAWarning) {
    create(linked_record("ctx"), 0644);
    Outcome r = monitor({});
    EXPECT_NE(r.out.find("  warning       open to other users (mode 0644): they can read your position from it\n"),
              std::string::npos)
        << r.out;
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the object to another user";
    ASSERT_EQ(chown(path.c_str(), 12345, 12345), 0);
    r = monitor({});
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_NE(r.out.find("link record " + object + "\n  warning       NOT YOURS: owned by uid 12345, you are uid " +
                         std::to_string(getuid()) + "; that user can read and change all of it\n"),
              std::string::npos)
        << r.out;
    r = monitor({"--json"});
    EXPECT_NE(r.out.find("\"owner\": 12345, \"version\": 2, \"tick\": 43, \"warning\": \"NOT YOURS: owned by uid 12345"),
              std::string::npos)
        << r.out;
}

// The warning itself, for any user: whose the record is and its mode.
TEST(OwnershipWarning, NamesOwnerOrOpenMode) {
    monitor::Look look;
    look.user = 1000;
    look.owner = 1000;
    look.mode = 0600;
    EXPECT_EQ(monitor::ownership_warning(look), "");
    look.mode = 0604;
    EXPECT_EQ(monitor::ownership_warning(look), "open to other users (mode 0604): they can read your position from it");
    look.owner = 0;
    look.mode = 0600;
    EXPECT_EQ(monitor::ownership_warning(look), "NOT YOURS: owned by uid 0, you are uid 1000; that user can read and change all of it");
}

}  // namespace
}  // namespace quillop_test
