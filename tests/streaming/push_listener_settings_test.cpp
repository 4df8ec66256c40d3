// The shipped program's push listener is where the DJ software posts: 127.0.0.1:48010. This test
// executable links the shipped port (CMakeLists.txt), not the test build's own.
#include "streaming/push_listener_settings.h"

#include <gtest/gtest.h>

#include "streaming/vdj_push.h"

namespace velmora::streaming {
namespace {

TEST(PushListenerSettings, ShippedProgramListensWhereTheDjSoftwarePosts) {
    EXPECT_EQ(vdj_push_port(), 48010);
    EXPECT_EQ(vdj_push_address(), "127.0.0.1:48010");
}

}  // namespace
}  // namespace velmora::streaming
