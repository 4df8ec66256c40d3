// Processes as /proc shows them: parents (to decide whether a process belongs to another one's tree)
// and the file name of a process image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::pulse {

// The parent pid in the text of /proc/<pid>/stat. The command name in brackets may itself hold
// spaces and ")", so the fields are counted from the last ")". Absent when the text is malformed.
std::optional<uint32_t> parent_pid_from_stat(std::string_view stat);

// The parent of a running process; absent when the process is gone (also when it ends while its entry
// is read) or cannot be read.
std::optional<uint32_t> parent_pid(uint32_t pid);

bool process_exists(uint32_t pid);

// True when `pid` is `root` or one of its descendants (children, grandchildren, ...), decided by
// following the parent links upwards. A child whose parent has ended is adopted by another process
// and so no longer belongs to the tree.
bool in_process_tree(uint32_t pid, uint32_t root);

// File name of the process image (the link /proc/<pid>/exe without its folders); absent when the
// link cannot be read, for instance for a process of another user.
std::optional<std::string> process_image_name(uint32_t pid);

}  // namespace velmora::pulse
