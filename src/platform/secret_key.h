// The per-user key that seals secrets at rest: 32 random bytes in secret.key of the per-user data folder.
#pragma once

#include <array>
#include <filesystem>

#include "common/result.h"

namespace velmora::secrets {

// Wiped when it goes out of scope.
struct SecretKey {
    std::array<unsigned char, 32> bytes{};
    SecretKey() = default;
    SecretKey(const SecretKey&);
    SecretKey& operator=(const SecretKey&) = delete;
    ~SecretKey();
};

std::filesystem::path key_path();

// True when there is no key file (or no folder for it): a key would have to be made anew.
bool key_missing();

// Removes the temporary files ("secret.key.<pid>.tmp") of key creations cut off by a crash or a kill;
// the file of a creation that still runs (its process alive, its file locked) stays.
void remove_stale_key_temps();

// Reads the key. With create, a missing key (and its folder) is made first. The folder must be a real
// folder owned by the user (it is narrowed to 0700 when others may enter it); the file a regular file
// owned by the user that no one else may read or write, of exactly 32 bytes. Messages never hold key
// bytes.
Result<SecretKey> load_key(bool create);

}  // namespace velmora::secrets
