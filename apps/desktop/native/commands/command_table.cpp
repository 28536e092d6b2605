/*
 * Maps command names to bodies and runs them on worker threads. invoke looks the name up, packs
 * what the call needs into a closure and posts it to the one-thread or the larger pool. The
 * closure turns an exception into a failure reply and passes the reply to the caller's callback.
 * The context is filled in the constructor, before a command can be posted, and bodies see it as
 * const, so workers read it without a lock.
 */
#include "apps/desktop/native/commands/command_table.hpp"

#include <array>
#include <exception>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "apps/desktop/native/commands/command_context.hpp"
#include "apps/desktop/native/commands/engine_job.hpp"

namespace vorsel::desktop {
namespace {

struct CommandEntry {
  std::string_view name;
  bool synchronous;
  CommandBody body;
};

constexpr std::array<CommandEntry, 11> kCommands = {{
    {"config_load", true, &config_load},
    {"config_save", true, &config_save},
    {"config_reset", true, &config_reset},
    {"engine_start_with_config", true, &engine_start_with_config},
    {"engine_status", true, &engine_status},
    {"engine_get_stream_url", true, &engine_get_stream_url},
    {"engine_search", false, &engine_search},
    {"engine_share_file", false, &engine_share_file},
    {"engine_manifest_get", false, &engine_manifest_get},
    {"engine_prepare_preview", false, &engine_prepare_preview},
    {"engine_download_to_path", false, &engine_download_to_path},
}};

// The result points into the constant table, so a queued closure can keep it after invoke has
// returned.
const CommandEntry* find_command(std::string_view name) {
  for (const auto& entry : kCommands)
    if (entry.name == name) return &entry;
  return nullptr;
}

// Asynchronous commands mostly wait for the engine mutex; the pool only bounds how many
// threads can wait at once. Beyond that a command waits its turn in the pool's queue.
constexpr std::size_t kAsyncThreads = 16;

void deliver(const std::function<void(CommandReply)>& done, CommandReply reply) {
  try {
    done(std::move(reply));
  } catch (...) {
    // The responder's own failure has nowhere to go.
  }
}

}  // namespace

// The pools are declared after ctx and so are destroyed before it.
struct CommandTable::State {
  CommandContext ctx;
  // One thread: the synchronous commands keep their arrival order.
  boost::asio::thread_pool serial{1};
  boost::asio::thread_pool pool{kAsyncThreads};
};

CommandTable::CommandTable(std::shared_ptr<SharedEngine> engine, std::filesystem::path app_data_dir,
                           std::shared_ptr<EventSink> events)
    : state_(std::make_shared<State>()) {
  state_->ctx.engine = std::move(engine);
  state_->ctx.app_data_dir = std::move(app_data_dir);
  state_->ctx.events = std::move(events);
  state_->ctx.scope = std::make_shared<AssetScope>();
}

// join lets queued commands finish, whereas a pool's own destructor would stop it and drop them.
// This must not run on a pool thread, which would then wait for itself.
CommandTable::~CommandTable() {
  state_->serial.join();
  state_->pool.join();
}

bool CommandTable::is_command(std::string_view name) { return find_command(name) != nullptr; }

bool CommandTable::is_synchronous(std::string_view name) {
  const CommandEntry* entry = find_command(name);
  return entry && entry->synchronous;
}

std::optional<std::filesystem::path> CommandTable::asset_scope() const { return state_->ctx.scope->get(); }

void CommandTable::invoke(std::string name, nlohmann::json args, std::function<void(CommandReply)> done) {
  // The lookup has to come before `name` is moved into the closure.
  const CommandEntry* entry = find_command(name);
  auto run = [state = state_, entry, name = std::move(name), args = std::move(args), done = std::move(done)] {
    if (!entry) return deliver(done, CommandReply::failure("Command " + name + " not found"));
    CommandReply reply;
    try {
      reply = entry->body(state->ctx, args);
    } catch (const std::exception& e) {
      // Engine calls cannot throw past run_engine_job; this is the command's own code.
      reply = abnormal_end(e.what()).reply();
    } catch (...) {
      // The page gets "Task join error: engine call panicked: unknown exception". A throw caught
      // here came from outside the locked engine call, so it does not poison the engine.
      reply = abnormal_end("unknown exception").reply();
    }
    deliver(done, std::move(reply));
  };
  // An unknown name has no entry and takes the serial thread.
  if (entry && !entry->synchronous)
    boost::asio::post(state_->pool, std::move(run));
  else
    boost::asio::post(state_->serial, std::move(run));
}

}  // namespace vorsel::desktop
