// Entry point of velmora-studio.
#include "core/app_main.h"

int main(int argc, char** argv) { return velmora::app_main(argc, argv); }
