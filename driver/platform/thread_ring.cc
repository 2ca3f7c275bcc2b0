/*
 * Keeps one ring pointer per thread, so setting it affects no other thread.
 */
#include "driver/platform/thread_ring.h"

namespace sarvo {
namespace {
thread_local IThreadRing* t_ring = nullptr;
}  // namespace

IThreadRing* CurrentThreadRing() { return t_ring; }
void SetCurrentThreadRing(IThreadRing* ring) { t_ring = ring; }

}  // namespace sarvo
