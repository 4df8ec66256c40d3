// The self-update commands and the program's start-up hooks for the self-update service.
#pragma once

#include "core/command_table.h"
#include "core/result_records.h"
#include "core/update/update_service.h"

namespace velmora {

Result<json::Value> check_update_command(CommandCall& call);
Result<json::Value> apply_update_command(CommandCall& call);
Result<json::Value> update_source_url_command(CommandCall& call);

// What check_update answers for a check that failed with this service error text.
UpdateStatus status_for_check_error(const std::string& error);

// The two hooks: each logs its line once, on the first start after an installation or an update.
update::StartupHooks startup_hooks();

}  // namespace velmora
