#include "shared.h"

namespace dravelle::app {

Result<BusyGuard> BusyGuard::take(Shared& shared) {
  auto taken = shared.busy.with([&](bool& busy) {
    if (busy) return false;
    busy = true;
    // A cancel sent while nothing ran must not reach this operation.
    shared.cancel.store(false);
    return true;
  });
  if (!taken) return fail(taken.error());
  if (!*taken) return fail("Another scan or clean is already running.");
  return BusyGuard(shared);
}

BusyGuard::~BusyGuard() {
  if (!shared_) return;
  // A poisoned flag stays as it is: every later take then reports the poisoning.
  (void)shared_->busy.set(false);
}

}  // namespace dravelle::app
