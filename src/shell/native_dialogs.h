// The desktop's own boxes for the page: folder chooser, message box, yes/no question, and handing an
// address to the desktop's default handler. Each box is modal to the window and answers through its
// callback once the user has closed it; the event loop keeps running meanwhile.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/result.h"

typedef struct _GtkWindow GtkWindow;

namespace velmora::shell {

void pick_folder(GtkWindow* parent, const std::string& title, const std::optional<std::string>& default_path,
                 std::function<void(std::optional<std::string>)> done);
void show_message(GtkWindow* parent, const std::string& text, std::function<void()> done);
void ask_yes_no(GtkWindow* parent, const std::string& text, std::function<void(bool)> done);

// Opens a mail, telephone or web address with the desktop's handler.
Status open_with_desktop(const std::string& url);

}  // namespace velmora::shell
