/*
 * Parses filter specs and asks each resulting filter whether a message of a given level and target
 * would be shown.
 */
#include <gtest/gtest.h>

#include "common/log.h"

using velmora::log::Filter;
using velmora::log::Level;

TEST(LogFilter, LongestMatchingTargetPrefixWins) {
    struct Case {
        const char* spec;
        Level level;
        const char* target;
        bool shown;
    };
    // An empty spec lets Warn through but not Info. The longest prefix decides wherever it stands
    // in the spec: audio=error silences Info for audio whether it comes before or after the
    // shorter rule, while vst3 matches only the shorter one and stays at info. An entry with an
    // unknown level, such as nonsense=loud, does not spoil the others.
    const Case cases[] = {
        {"", Level::Warn, "velmora_studio", true},
        {"", Level::Info, "velmora_studio", false},
        {"warn", Level::Info, "velmora_studio_lib", false},
        {"info", Level::Info, "velmora_studio_lib::audio", true},
        {"info", Level::Debug, "velmora_studio_lib::audio", false},
        {"warn,velmora_studio_lib::audio=debug", Level::Debug, "velmora_studio_lib::audio", true},
        {"warn,velmora_studio_lib::audio=debug", Level::Info, "velmora_studio_lib::streaming", false},
        {"velmora_studio_lib=info,velmora_studio_lib::audio=error", Level::Warn, "velmora_studio_lib::audio",
         false},
        {"velmora_studio_lib=info,velmora_studio_lib::audio=error", Level::Info, "velmora_studio_lib::vst3",
         true},
        {"velmora_studio_lib::audio=error,velmora_studio_lib=info", Level::Info, "velmora_studio_lib::audio",
         false},
        {"off", Level::Error, "velmora_studio", false},
        {"INFO", Level::Info, "x", true},
        {"nonsense=loud,info", Level::Info, "x", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Filter::parse(c.spec).enabled(c.level, c.target), c.shown) << c.spec << " / " << c.target;
}
