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

Result<TrashGuard> TrashGuard::move(Shared& shared) {
  auto taken = shared.trash.with([](TrashUse& use) {
    if (use.emptying) return false;
    ++use.moving;
    return true;
  });
  if (!taken) return fail(taken.error());
  if (!*taken) return fail(kTrashEmptyingText);
  return TrashGuard(shared, false);
}

Result<TrashGuard> TrashGuard::empty(Shared& shared) {
  auto taken = shared.trash.with([](TrashUse& use) -> const char* {
    if (use.emptying) return kAlreadyEmptyingText;
    if (use.moving > 0) return kTrashInUseText;
    use.emptying = true;
    return nullptr;
  });
  if (!taken) return fail(taken.error());
  if (*taken) return fail(*taken);
  return TrashGuard(shared, true);
}

TrashGuard::~TrashGuard() {
  if (!shared_) return;
  // A poisoned lock stays as it is: every later take then reports the poisoning.
  (void)shared_->trash.with([this](TrashUse& use) {
    if (emptying_) use.emptying = false;
    else if (use.moving > 0) --use.moving;
  });
}

}  // namespace dravelle::app
