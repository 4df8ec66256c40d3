// Entry point of velmora-studio.
#include "core/app_main.h"

// The version the program is built as, in a section of its own: the release tool reads it from the
// binary, so that a build cannot be published as another version.
[[gnu::used, gnu::section(".velmora_version")]] static const char kBuiltVersion[] = VELMORA_VERSION;

int main(int argc, char** argv) { return velmora::app_main(argc, argv); }
