/*
 * Adapts the command table to the port that the bridge calls. make_program_commands builds the
 * table over a shared engine and a sink that forwards events to the listeners; invoke passes a
 * command on and turns its reply into a bridge reply. After a successful engine start, the same
 * callback first points the file scope at the folder the table reports.
 */
#include "apps/desktop/native/shell/program_commands.hpp"

#include "apps/desktop/native/commands/command_table.hpp"

namespace vorsel::desktop::shell {
namespace {

// Holds a plain reference while the table is given shared ownership of the sink, so the listeners
// must outlive whatever still holds the sink.
class ListenerSink : public EventSink {
 public:
  explicit ListenerSink(EventListeners& listeners) : listeners_(listeners) {}
  void emit(std::string_view event, nlohmann::ordered_json payload) override { listeners_.emit(event, payload); }

 private:
  EventListeners& listeners_;
};

class CommandTablePort : public CommandPort {
 public:
  CommandTablePort(const std::filesystem::path& app_data_dir, EventListeners& events, LocalFileScope& scope)
      : scope_(scope),
        table_(std::make_shared<CommandTable>(std::make_shared<SharedEngine>(), app_data_dir,
                                              std::make_shared<ListenerSink>(events))) {}

  bool handles(std::string_view name) const override { return CommandTable::is_command(name); }

  void invoke(std::string name, nlohmann::json args, ReplyFn done) override {
    // Read now because name is moved away in the call below.
    const bool is_start = name == "engine_start_with_config";
    // Weak, so that a pending callback does not keep the table alive. If the table has gone by
    // then, the scope stays as it was and the reply is still delivered.
    std::weak_ptr<CommandTable> table = table_;
    // A plain pointer, so the scope must outlive the last pending reply.
    LocalFileScope* scope = &scope_;
    table_->invoke(std::move(name), std::move(args),
                   [done = std::move(done), is_start, table, scope](CommandReply r) {
                     // The scope follows the engine: set before the page hears of the start.
                     if (is_start && r.ok) {
                       if (auto t = table.lock())
                         if (auto folder = t->asset_scope()) scope->set_root(*folder);
                     }
                     done(r.ok ? BridgeReply::success(std::move(r.value)) : BridgeReply::failure(std::move(r.error)));
                   });
  }

 private:
  LocalFileScope& scope_;
  std::shared_ptr<CommandTable> table_;
};

}  // namespace

std::unique_ptr<CommandPort> make_program_commands(const std::filesystem::path& app_data_dir,
                                                   EventListeners& events, LocalFileScope& scope) {
  return std::make_unique<CommandTablePort>(app_data_dir, events, scope);
}

}  // namespace vorsel::desktop::shell
