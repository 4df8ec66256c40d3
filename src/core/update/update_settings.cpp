// Compiled once per set of values (see CMakeLists.txt): the program links the shipped values, the
// test copy of the program links the test feed's address and the build's own test key.
#include "core/update/update_settings.h"

namespace velmora::update {

const UpdateSettings& update_settings() {
    static const UpdateSettings settings{VELMORA_UPDATE_SOURCE_URL, VELMORA_UPDATE_PUBLIC_KEY};
    return settings;
}

}  // namespace velmora::update
