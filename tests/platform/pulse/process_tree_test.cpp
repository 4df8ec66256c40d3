// Process trees and image names as /proc shows them.
#include "platform/pulse/process_tree.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace velmora::pulse {
namespace {

TEST(ProcessTree, ParentFromStatText) {
    struct Case {
        const char* stat;
        std::optional<uint32_t> parent;
    };
    for (const Case& c : std::vector<Case>{
             {"1234 (bash) S 987 1234 1234 34816 0", 987},
             {"77 (Web Content) R 12 77 1", 12},
             {"5 (a) b) (c) S 4 5 5", 4},  // the name holds ") " itself
             {"6 (x) Z 1", 1},
             {"8 (nothing after)", std::nullopt},
             {"9 (x) S", std::nullopt},
             {"9 (x) S abc 1", std::nullopt},
             {"9 (x) S 12abc 1", std::nullopt},
             {"no brackets 1 2 3", std::nullopt},
             {"", std::nullopt},
         }) {
        EXPECT_EQ(parent_pid_from_stat(c.stat), c.parent) << c.stat;
    }
}

// A child that starts a grandchild; both wait until killed.
struct Family {
    pid_t child = -1;
    pid_t grandchild = -1;

    Family() {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        child = fork();
        if (child == 0) {
            pid_t g = fork();
            if (g == 0) {
                pause();
                _exit(0);
            }
            (void)!write(fds[1], &g, sizeof g);
            pause();
            _exit(0);
        }
        EXPECT_EQ(read(fds[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
        close(fds[0]);
        close(fds[1]);
    }
    ~Family() {
        kill(grandchild, SIGKILL);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
};

TEST(ProcessTree, DescendantsBelongToTheTree) {
    Family f;
    uint32_t self = static_cast<uint32_t>(getpid());
    auto child = static_cast<uint32_t>(f.child);
    auto grandchild = static_cast<uint32_t>(f.grandchild);
    EXPECT_EQ(parent_pid(grandchild), child);
    EXPECT_TRUE(in_process_tree(grandchild, grandchild));
    EXPECT_TRUE(in_process_tree(grandchild, child));
    EXPECT_TRUE(in_process_tree(grandchild, self));
    EXPECT_TRUE(in_process_tree(child, self));
    EXPECT_FALSE(in_process_tree(self, child));
    EXPECT_FALSE(in_process_tree(child, grandchild));
    EXPECT_FALSE(in_process_tree(1, self));
    EXPECT_FALSE(in_process_tree(0x7ffffff0, self)) << "a process that does not exist";
}

// Children that end at once and are reaped by another thread while this one follows their parent
// links: each /proc entry vanishes at a moment of its own, now and then between opening a file in it and
// reading it. A process that vanishes while looked at is gone: not in the tree, and no exception.
TEST(ProcessTree, AProcessEndingWhileReadCountsAsGone) {
    const auto self = static_cast<uint32_t>(getpid());
    for (int round = 0; round < 200 && !HasFailure(); ++round) {
        const pid_t child = fork();
        if (child == 0) _exit(0);
        ASSERT_GT(child, 0);
        std::thread reaper([child] { waitpid(child, nullptr, 0); });
        EXPECT_NO_THROW({
            while (in_process_tree(static_cast<uint32_t>(child), self)) {
            }
        }) << "round "
           << round;
        reaper.join();
        EXPECT_EQ(parent_pid(static_cast<uint32_t>(child)), std::nullopt) << "round " << round;
    }
}

TEST(ProcessTree, ImageNameAndExistence) {
    EXPECT_EQ(process_image_name(static_cast<uint32_t>(getpid())), "process_tree_test");
    EXPECT_EQ(process_image_name(0x7ffffff0), std::nullopt);
    EXPECT_TRUE(process_exists(static_cast<uint32_t>(getpid())));
    EXPECT_FALSE(process_exists(0));
    EXPECT_FALSE(process_exists(0x7ffffff0));
}

}  // namespace
}  // namespace velmora::pulse
