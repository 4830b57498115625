// Who goes first at the translator: a current cue (one the viewer sees now) never waits
// behind a cue asked for ahead of playback. Current calls run at once and cancel every
// look-ahead call running then; look-ahead calls run only while no current call runs,
// and one that a current call cancelled runs again afterwards.
//
// Safe for concurrent use; `mu_` is held only for the counters and sets, never while a
// call runs or waits.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "util/context.hpp"
#include "util/error.hpp"

namespace kestrova::session {

class PriorityGate {
 public:
  // A current call's turn, from construction to destruction.
  class CurrentTurn {
   public:
    explicit CurrentTurn(PriorityGate& gate);
    ~CurrentTurn();
    CurrentTurn(const CurrentTurn&) = delete;
    CurrentTurn& operator=(const CurrentTurn&) = delete;

   private:
    PriorityGate& gate_;
  };

  // A look-ahead call's turn: `ctx` is what it runs under (ended when a current call
  // arrives, and with the context it was given).
  class AheadTurn {
   public:
    AheadTurn(PriorityGate& gate, std::uint64_t id, Context scope)
        : gate_(&gate), id_(id), ctx(std::move(scope)) {}
    AheadTurn(AheadTurn&& other) noexcept;
    AheadTurn& operator=(AheadTurn&&) = delete;
    ~AheadTurn();
    // Whether a current call cut it short.
    bool preempted() const;

   private:
    PriorityGate* gate_;
    std::uint64_t id_;

   public:
    Context ctx;
  };

  // Waits until no current call runs (a turn), or `promoted` is set (a current caller
  // joined the look-ahead call: it takes a current turn instead), or `ctx` ends (its
  // error).
  enum class Wait { turn, promoted };
  struct AheadWait {
    Wait outcome = Wait::turn;
    std::optional<AheadTurn> turn;  // set when outcome is `turn`
  };
  Result<AheadWait> wait_for_ahead_turn(const Context& ctx, const Event& promoted);

  // For tests: how many current calls run now.
  int current_calls();

 private:
  friend class CurrentTurn;
  friend class AheadTurn;
  void leave_ahead(std::uint64_t id);

  std::mutex mu_;
  int current_ = 0;
  Event idle_;  // set while no current call runs (a new one for each busy spell)
  std::uint64_t next_id_ = 1;
  struct Running {
    Context ctx;
    bool preempted = false;
  };
  std::map<std::uint64_t, Running> ahead_;  // look-ahead calls running now
};

}  // namespace kestrova::session
