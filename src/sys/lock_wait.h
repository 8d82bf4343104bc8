// Inside the platform layer: the bounded wait of a replacement for another's
// lock of a file, the same on every platform.
#pragma once

#include <functional>

namespace converter::sys {

// One pause of a wait for a file's lock, lock_poll_ms long, within what is
// left of the whole run's budget `waited_ms` (temporary_wait_ms in all),
// which it adds the pause's length to: false, without pausing, once the
// budget is spent. Before the first pause of a wait (`told` still false)
// `tell` is called, so that the user learns who is waited for. Where the
// tests set fault::pause, that is called instead of pausing.
bool pause_for_lock(int& waited_ms, bool& told, const std::function<void()>& tell);

}  // namespace converter::sys
