#include "session/priority_gate.hpp"

#include <vector>

namespace kestrova::session {

PriorityGate::CurrentTurn::CurrentTurn(PriorityGate& gate) : gate_(gate) {
  std::vector<Context> cut;
  {
    std::lock_guard lock(gate_.mu_);
    if (gate_.current_++ == 0) {
      gate_.idle_ = Event();  // busy until the last current call leaves
    }
    for (auto& [id, running] : gate_.ahead_) {
      running.preempted = true;
      cut.push_back(running.ctx);
    }
  }
  // Outside the lock: cancelling runs the contexts' callbacks.
  for (Context& ctx : cut) {
    ctx.cancel();
  }
}

PriorityGate::CurrentTurn::~CurrentTurn() {
  Event idle;
  {
    std::lock_guard lock(gate_.mu_);
    if (--gate_.current_ > 0) {
      return;
    }
    idle = gate_.idle_;
  }
  idle.set();
}

PriorityGate::AheadTurn::AheadTurn(AheadTurn&& other) noexcept
    : gate_(other.gate_), id_(other.id_), ctx(std::move(other.ctx)) {
  other.gate_ = nullptr;
}

PriorityGate::AheadTurn::~AheadTurn() {
  if (gate_ != nullptr) {
    gate_->leave_ahead(id_);
  }
}

bool PriorityGate::AheadTurn::preempted() const {
  std::lock_guard lock(gate_->mu_);
  auto it = gate_->ahead_.find(id_);
  return it != gate_->ahead_.end() && it->second.preempted;
}

void PriorityGate::leave_ahead(std::uint64_t id) {
  std::lock_guard lock(mu_);
  ahead_.erase(id);
}

Result<PriorityGate::AheadWait> PriorityGate::wait_for_ahead_turn(const Context& ctx,
                                                                  const Event& promoted) {
  while (true) {
    Event idle;
    {
      std::lock_guard lock(mu_);
      if (promoted.is_set()) {
        return AheadWait{Wait::promoted, std::nullopt};
      }
      if (current_ == 0) {
        const std::uint64_t id = next_id_++;
        Context scope = ctx.with_cancel();
        ahead_.emplace(id, Running{scope, false});
        return AheadWait{Wait::turn, AheadTurn(*this, id, scope)};
      }
      idle = idle_;
    }
    if (wait_any({idle, promoted, ctx.done_event()}) == 2) {
      return fail(*ctx.err());
    }
  }
}

int PriorityGate::current_calls() {
  std::lock_guard lock(mu_);
  return current_;
}

}  // namespace kestrova::session
