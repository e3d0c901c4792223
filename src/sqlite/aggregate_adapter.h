// An aggregate SQL function as its handlers see it: a state per group, made
// from the group's first row, fed every row, and turned into the result at
// the end of the group. The adapter below is the one place where an
// aggregate's outcome reaches SQLite and where the state's lifetime is kept.
#pragma once

#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

#include "common/error.h"
#include "sqlite/api.h"
#include "sqlite/call.h"
#include "sqlite/value.h"

namespace rowpack {

// The handlers of one aggregate, as static members of a type `A`:
//   A::State                        the per-group state
//   A::start(call)                  the group's first row, before its step:
//                                   reads the parameters, makes the state
//   A::step(state, call)            every row of the group
//   A::finish(db, state)            the end of the group: its result
//   A::no_rows()                    the result of a final call without any
//                                   row (no GROUP BY, nothing selected)
template <typename A>
concept AggregateHandlers = requires(const Call& call, typename A::State& state, sqlite3* db) {
  { A::start(call) } -> std::same_as<Result<std::unique_ptr<typename A::State>>>;
  { A::step(state, call) } -> std::same_as<Status>;
  { A::finish(db, state) } -> std::same_as<Result<Value>>;
  { A::no_rows() } -> std::same_as<Error>;
};

// What sqlite3_create_function_v2 takes for one aggregate.
struct AggregateCallbacks {
  void (*step)(sqlite3_context*, int, sqlite3_value**);
  void (*final)(sqlite3_context*);
};

namespace aggregate_detail {

// A group's state where SQLite keeps it: a pointer in the zeroed bytes of
// sqlite3_aggregate_context, which SQLite frees without running any
// destructor. So the slot owns what it points to, and whoever empties it
// frees the state.
template <typename State>
class StateSlot {
 public:
  // This group's slot. With `create` it is made on the first call (null when
  // SQLite has no memory for it); without, it is null when no step ran.
  static StateSlot* of(sqlite3_context* ctx, bool create) {
    return static_cast<StateSlot*>(
        sqlite3_aggregate_context(ctx, create ? static_cast<int>(sizeof(StateSlot)) : 0));
  }

  State* get() const { return state_; }
  void put(std::unique_ptr<State> state) {
    reset();
    state_ = state.release();
  }
  std::unique_ptr<State> take() { return std::unique_ptr<State>(std::exchange(state_, nullptr)); }
  // Frees the state and empties the slot, so that the final call SQLite still
  // makes for an aborted group finds nothing to finish.
  void reset() { take().reset(); }

 private:
  // No initializer: SQLite's zeroed bytes are the empty slot.
  State* state_;
};

}  // namespace aggregate_detail

template <AggregateHandlers A>
void aggregate_step(sqlite3_context* ctx, int argc, sqlite3_value** argv) noexcept {
  using Slot = aggregate_detail::StateSlot<typename A::State>;
  static_assert(std::is_trivial_v<Slot> && std::is_standard_layout_v<Slot>);
  Slot* slot = nullptr;
  try {
    slot = Slot::of(ctx, true);
    if (slot == nullptr) {
      sqlite3_result_error_nomem(ctx);
      return;
    }
    Call call(ctx, argc, argv);
    if (slot->get() == nullptr) {
      Result<std::unique_ptr<typename A::State>> state = A::start(call);
      if (!state.ok()) {
        report_error(ctx, state.error());
        return;
      }
      slot->put(std::move(state).value());
    }
    Status stepped = A::step(*slot->get(), call);
    if (!stepped.ok()) {
      // SQLite aborts the statement after a failed step.
      slot->reset();
      report_error(ctx, stepped.error());
    }
  } catch (...) {
    if (slot != nullptr) slot->reset();
    report_thrown(ctx);
  }
}

template <AggregateHandlers A>
void aggregate_final(sqlite3_context* ctx) noexcept {
  using Slot = aggregate_detail::StateSlot<typename A::State>;
  try {
    Slot* slot = Slot::of(ctx, false);
    // Taken out first: released when this call ends, whatever happens below.
    std::unique_ptr<typename A::State> state;
    if (slot != nullptr) state = slot->take();
    if (!state) {
      report_error(ctx, A::no_rows());
      return;
    }
    set_outcome(ctx, A::finish(sqlite3_context_db_handle(ctx), *state));
  } catch (...) {
    report_thrown(ctx);
  }
}

template <AggregateHandlers A>
inline constexpr AggregateCallbacks aggregate_callbacks{aggregate_step<A>, aggregate_final<A>};

}  // namespace rowpack
