// Background operations: every network or store operation the user starts
// runs as one detached task on the blocking pool and posts exactly one
// OpResult; a fetch also runs the ticker that posts FetchTick while it lasts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "model.h"
#include "runtime.h"
#include "store.h"

namespace view {

// Starts the operation: copies what its kind needs out of the model (a Store
// reference, the seed, the timeout at this moment), queues one task on the
// blocking pool that posts the operation's one result through the sender,
// and for a Fetch first starts the fetch ticker. The model is only read.
void spawn_op(const Lumetra& model, PendingOp op, const runtime::Sender& sender);

}  // namespace view

namespace background {

// What a task takes from the model when it is queued.
struct Captures {
    Store store;
    Seed seed;                  // none when the model has no identity yet
    std::uint64_t timeout = 30;
};

// Learning a server key always allows 30 seconds, whatever the setting.
inline constexpr std::uint64_t LEARN_KEY_TIMEOUT = 30;
inline constexpr std::chrono::milliseconds TICK_PERIOD{250};

// Called in an export's task before the backup is made; none in the
// program. Tests set it once, before any task runs, to hold the export.
inline std::function<void()> before_export;

// Runs one operation on the calling thread and turns its outcome into its
// result, with the success texts the note line shows. A fault (any
// exception) becomes the operation's failure result: this never throws.
OpResult run_op(const Captures& captures, const PendingOp& op) noexcept;

// Queues a task that posts exactly one result for `op`: what `body` returns,
// or the op's failure result when `body` faults. A result the component can
// no longer take is dropped.
void spawn_task(PendingOp op, runtime::Sender sender, std::function<OpResult(const PendingOp&)> body);

// The fetch ticker: a thread of its own that posts FetchTick every `period`
// until the stop flag is raised. It only reads the flag; a refused post is
// ignored. Fatal when the thread cannot be started.
void start_fetch_ticker(std::shared_ptr<const std::atomic<bool>> stop, runtime::Sender sender,
                        std::chrono::milliseconds period = TICK_PERIOD);

// The ticker's loop on the calling thread, with its clock and its post
// handed in: `sleep(period)`, then `tick()`, until the flag is raised, which
// is checked before the first sleep, after each sleep and after each tick.
// start_fetch_ticker runs it with the steady clock and the component's queue.
void run_fetch_ticker(const std::atomic<bool>& stop, std::chrono::milliseconds period,
                      const std::function<void(std::chrono::milliseconds)>& sleep,
                      const std::function<void()>& tick);

}  // namespace background
