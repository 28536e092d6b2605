// Program start-up: the logging plugin first (so the engine finds a logger when it starts),
// then the engine and its commands, then the window; the event loop runs until the window
// closes, and the process ends there without waiting for commands still running.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "apps/desktop/native/shell/app_identity.hpp"
#include "apps/desktop/native/shell/console_sink.hpp"
#include "apps/desktop/native/shell/log_plugin.hpp"
#include "apps/desktop/native/shell/program_commands.hpp"
#include "apps/desktop/native/shell/shell_app.hpp"

namespace vorsel::desktop::shell {
namespace {

std::shared_ptr<LogWriter>& process_log() {
  static std::shared_ptr<LogWriter> writer;
  return writer;
}

[[noreturn]] void build_failed(const std::string& why) {
  std::cerr << "error while running " << kProductName << " application: " << why << std::endl;
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace

void end_process(int code) {
  if (auto& w = process_log()) w->flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // Engine tasks and running commands end with the process; nothing is joined.
  std::_Exit(code);
}

void run_shell(std::span<const EmbeddedAsset> assets, const RunHooks& hooks) {
  // A closed standard output (or any peer socket) must not end the program.
  ignore_broken_pipe_signals();
  int argc = 0;
  char** argv = nullptr;
  if (!gtk_init_check(&argc, &argv)) build_failed("cannot open the display");

  const AppPaths paths = app_paths_under(g_get_user_data_dir(), g_get_home_dir());
  auto writer = install_log_plugin(paths.log_dir);
  if (!writer) build_failed(writer.error().message());
  process_log() = *writer;

  ShellSettings settings;
  settings.paths = paths;
  settings.assets = assets;
  settings.program_path = hooks.restart_program;
  settings.make_commands = [&hooks](const AppPaths& p, EventListeners& events, LocalFileScope& scope) {
    auto program = make_program_commands(p.data_dir, events, scope);
    return hooks.wrap_commands ? hooks.wrap_commands(std::move(program)) : std::move(program);
  };
  auto app = ShellApp::create(std::move(settings));
  if (!app) build_failed(app.error().message());
  if (hooks.on_built) hooks.on_built(**app);

  gtk_main();
  end_process(0);
}

}  // namespace vorsel::desktop::shell
