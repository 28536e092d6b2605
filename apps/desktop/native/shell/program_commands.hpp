#pragma once
// The program's command dispatcher as the bridge sees it: the command table over the one
// shared engine, with the local-file scope following the engine's start.

#include <filesystem>
#include <memory>

#include "apps/desktop/native/shell/bridge_router.hpp"
#include "apps/desktop/native/shell/event_listeners.hpp"
#include "apps/desktop/native/shell/local_file_scope.hpp"

namespace vorsel::desktop::shell {

// Creates the unstarted engine behind its mutex and the command table over it. Events go
// to `events`; a successful engine start sets `scope` to the engine's downloads folder.
std::unique_ptr<CommandPort> make_program_commands(const std::filesystem::path& app_data_dir,
                                                   EventListeners& events, LocalFileScope& scope);

}  // namespace vorsel::desktop::shell
