#pragma once
// The application's verdict on one received message when the router validates messages
// (GossipsubConfig::validate_messages). Accept lets the router forward the message; Reject
// (the message is bad) and Ignore (not worth passing on) drop it. Copies share one verdict:
// the first report counts, and a message whose every copy is dropped unreported counts as
// Ignored, so a message lost on its way to the application never waits for its time-out.
// Safe to use from any thread.

#include <functional>
#include <memory>
#include <mutex>

namespace libp2p::gossipsub {

enum class MessageAcceptance { Accept, Reject, Ignore };

class ValidationReport {
 public:
  using Sink = std::function<void(MessageAcceptance)>;

  ValidationReport() = default;  // nobody waits for a verdict; report does nothing
  explicit ValidationReport(Sink sink);

  void report(MessageAcceptance acceptance) const;
  // A verdict is awaited and has not been given yet.
  bool awaited() const;

 private:
  struct State {
    std::mutex mutex;
    Sink sink;
    ~State();
  };
  std::shared_ptr<State> state_;
};

}  // namespace libp2p::gossipsub
