// Builds a new folder tree from names that come out of a downloaded package, so that nothing lands
// outside it: relative names only, no ".." step, no step through a symbolic link, no entry twice, and
// symbolic links whose target stays inside the tree.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora::update {

// A package entry name made safe: "./a//b" -> "a/b"; fails for absolute names and ".." steps.
// An empty result stands for the tree's own root.
Result<std::string> safe_relative_path(std::string_view name);

class SafeTree {
  public:
    // root must not exist yet; it is created (mode 0755).
    static Result<SafeTree> create(const std::filesystem::path& root);

    const std::filesystem::path& root() const { return root_; }

    Status add_dir(std::string_view name);
    // A new regular file, executable when any execute bit is set in mode; returns an open descriptor the
    // caller writes and closes.
    Result<int> create_file(std::string_view name, unsigned mode);
    Status add_symlink(std::string_view name, std::string_view target);

  private:
    explicit SafeTree(std::filesystem::path root) : root_(std::move(root)) {}
    // Creates the missing parent folders of rel (never through a link) and checks rel itself is new.
    Status prepare(const std::string& rel);
    std::filesystem::path root_;
};

}  // namespace velmora::update
