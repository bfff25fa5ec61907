// Handing work to the GTK main loop from any thread.
//
// MarkMainThread is called once, on the thread that initialises GTK and later runs its loop.
// RunOnMainAndWait runs fn on that thread and returns when fn has returned (fn runs at once when
// the caller is the main thread, so the main thread never waits for itself); work handed over
// before the loop runs waits until it does. PostToMain queues fn and returns at once.
#pragma once

#include <functional>

namespace gui {

void MarkMainThread();
bool OnMainThread();
void RunOnMainAndWait(const std::function<void()>& fn);
void PostToMain(std::function<void()> fn);

}  // namespace gui
