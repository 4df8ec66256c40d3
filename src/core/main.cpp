// Entry point of velmora-studio.
#include "core/app_main.h"

// The version the program is built as, in a section of its own: the release tool reads it from the
// binary, so that a build cannot be published as another version.
[[gnu::used, gnu::section(".velmora_version")]] static const char kBuiltVersion[] = VELMORA_VERSION;

// What the build is made for, in a section of its own beside the version: a test build answers test
// entries such as --test-bridge, and the release tool publishes only a build made for shipping. The
// program carries it, not the build folder, so a build folder's settings cannot mislabel it.
#ifdef VELMORA_TEST_BRIDGE
[[gnu::used, gnu::section(".velmora_build")]] static const char kBuildKind[] = "test";
#else
[[gnu::used, gnu::section(".velmora_build")]] static const char kBuildKind[] = "shipping";
#endif

int main(int argc, char** argv) { return velmora::app_main(argc, argv); }
