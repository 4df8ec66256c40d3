#include "common/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>

#include "support/temp_home.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {
std::string read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
}  // namespace

TEST(Files, ReadTellsOpenFromReadFailures) {
    velmora::testing::TempHome home;
    auto missing = read_whole_file(home.root() / "missing");
    EXPECT_EQ(missing.outcome, FileBytes::Outcome::OpenFailed);
    EXPECT_EQ(missing.error, ENOENT);
    auto folder = read_whole_file(home.root());
    EXPECT_EQ(folder.outcome, FileBytes::Outcome::ReadFailed);
    EXPECT_EQ(folder.error, EISDIR);
    std::ofstream(home.root() / "f", std::ios::binary) << std::string(200000, 'x') << '\0' << "end";
    auto file = read_whole_file(home.root() / "f");
    EXPECT_EQ(file.outcome, FileBytes::Outcome::Read);
    EXPECT_EQ(file.bytes.size(), 200004u);
}

TEST(Files, ReplaceWritesWholeOrNothing) {
    velmora::testing::TempHome home;
    const fs::path file = home.root() / "new/folder/x.json";
    ASSERT_TRUE(replace_file(file, "eins"));
    EXPECT_EQ(read_all(file), "eins");
    EXPECT_EQ((fs::status(file).permissions() & fs::perms::others_write), fs::perms::none);
    ASSERT_TRUE(replace_file(file, "zwei"));
    EXPECT_EQ(read_all(file), "zwei");
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

    // The temporary file cannot be made: the error, and the file as it was.
    fs::create_directory(file.string() + ".tmp");
    auto refused = replace_file(file, "drei");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Is a directory (os error 21)");
    EXPECT_EQ(read_all(file), "zwei");
}

TEST(Files, KilledReplaceLeavesTheOldOrTheNewContents) {
    velmora::testing::TempHome home;
    const fs::path file = home.root() / "x.json";
    const std::string a(3'000'000, 'a'), b(2'000'000, 'b');
    ASSERT_TRUE(replace_file(file, a));
    std::mt19937 rng(4321);
    for (int round = 0; round < 40; ++round) {
        pid_t pid = ::fork();
        if (pid == 0) {
            for (;;) {
                (void)replace_file(file, b);
                (void)replace_file(file, a);
            }
        }
        ::usleep(std::uniform_int_distribution<useconds_t>(500, 30000)(rng));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        std::string now = read_all(file);
        ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
    }
}
