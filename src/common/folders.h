// The per-user folders the program keeps its files in, computed afresh from the environment at every
// call (tests point HOME and the XDG variables at a temporary folder). Nothing here creates a folder.
#pragma once

#include <filesystem>

namespace velmora::folders {

// $HOME, else "." .
std::filesystem::path home_dir();

// $XDG_CONFIG_HOME/velmora-studio, else ~/.config/velmora-studio, else ./velmora-studio.
std::filesystem::path config_dir();

// $XDG_DATA_HOME/velmora-studio, else ~/.local/share/velmora-studio, else ./velmora-studio.
std::filesystem::path data_dir();

// The desktop's Music folder (xdg-user-dirs, read through GLib), else home_dir().
std::filesystem::path music_dir();

}  // namespace velmora::folders
