// The event ring and its producers. Any application or virtual-machine thread posts; the
// event processing thread takes (_take_events, in batches); the report writer only reads
// and resets the two health counters.
//
// _event_mutex guards _buffer's slots, both indices, _pending_events and the two health
// counters. While holding it a producer does slot arithmetic and a handful of stores and
// signals _event_condition once: no allocation, no stack capture, no other lock. The slot
// is reserved and signalled before it is filled, which is safe because it is filled before
// the mutex is released and the consumer reads slots only under the mutex.
//
// Invariants whenever the mutex is free: 0 <= _pending_events <= _buffer_size, and
// _buffer_write_pointer == (_buffer_read_pointer + _pending_events) mod _buffer_size.
#include "event_processing/event_processing.h"
#include "heap/heap.h"

namespace {

// The JNI producers drop their own two frames and the virtual machine's calling frame.
constexpr int32_t kJniSkip = 3;

// Posts one event: fill writes the slot's type and body. A dropped event's stack belongs
// to nobody else, so it is released here, after the mutex.
template <typename Fill>
inline void _post_event(call_stack* stack, Fill fill) {
  pthread_mutex_lock(&_event_mutex);
  const int32_t slot = _get_write_slot();
  if (slot != -1) fill(_buffer[slot]);
  pthread_mutex_unlock(&_event_mutex);
  if (slot == -1) free_stack(stack);
}

// The slot at the read index is copied out and freed. Caller holds _event_mutex and has
// seen _pending_events > 0.
inline void _take_locked(memory_event* out) {
  *out = _buffer[_buffer_read_pointer];
  --_pending_events;
  ++_events_taken;
  _buffer_read_pointer = (_buffer_read_pointer + 1) % _buffer_size;
}

}  // namespace

int32_t _get_write_slot() {
  // A ring that was never set up counts as full, so that nothing divides by a zero size.
  if ((_buffer_read_pointer == _buffer_write_pointer && _pending_events > 0) || _buffer_size <= 0) {
    ++_discarded_events;
    return -1;
  }
  const int32_t slot = _buffer_write_pointer;
  ++_pending_events;
  _buffer_write_pointer = (slot + 1) % _buffer_size;
  if (_maximum_pending_events < static_cast<uint32_t>(_pending_events)) {
    _maximum_pending_events = static_cast<uint32_t>(_pending_events);
  }
  pthread_cond_signal(&_event_condition);
  return slot;
}

int _take_events(memory_event* out, int capacity, bool wait) {
  pthread_mutex_lock(&_event_mutex);
  if (wait) {
    while (_pending_events == 0) pthread_cond_wait(&_event_condition, &_event_mutex);
  }
  int taken = 0;
  while (taken < capacity && _pending_events > 0) _take_locked(&out[taken++]);
  pthread_mutex_unlock(&_event_mutex);
  return taken;
}

void _take_event(memory_event* out) {
  _take_events(out, 1, true);
}

int _try_take_event(memory_event* out) {
  return _take_events(out, 1, false);
}

void malloc_occurred(void* pointer, uint64_t size, call_stack* stack) {
  _post_event(stack, [&](memory_event& event) {
    event.type = MALLOC_EVENT;
    event.malloc_body.size = size;
    event.malloc_body.stack = stack;
    event.malloc_body.pointer = pointer;
  });
}

void free_occurred(void* pointer, call_stack* stack) {
  _post_event(stack, [&](memory_event& event) {
    event.type = FREE_EVENT;
    event.free_body.pointer = pointer;
    event.free_body.stack = stack;
  });
}

void realloc_occurred(void* old_pointer, void* new_pointer, uint64_t size, call_stack* stack) {
  _post_event(stack, [&](memory_event& event) {
    event.type = REALLOC_EVENT;
    event.realloc_body.stack = stack;
    event.realloc_body.old_pointer = old_pointer;
    event.realloc_body.new_pointer = new_pointer;
    event.realloc_body.size = size;
  });
}

void memalign_occurred(void* pointer, uint64_t /*alignment*/, uint64_t size, call_stack* stack) {
  _post_event(stack, [&](memory_event& event) {
    event.type = MEMALIGN_EVENT;
    event.memalign_body.stack = stack;
    event.memalign_body.pointer = pointer;
    event.memalign_body.size = size;
  });
}

// The JNI producers may be called at any time after the library is loaded, also before
// set-up; they record even while a trigger file holds tracing back. In a child made by
// fork or _Fork they do nothing: the pipeline threads are the parent's, and a parent thread
// may have held _event_mutex at the fork.
static bool _pipeline_runs_here() {
  return _configured.load(std::memory_order_acquire) != 0 && heap_in_marked_process();
}

void jni_alloc_occurred(void* pointer, uint64_t size) {
  if (!_pipeline_runs_here()) return;
  call_stack* stack = walk_stack(_stack_depth, kJniSkip);
  if (stack == nullptr) return;
  _post_event(stack, [&](memory_event& event) {
    event.type = JNI_ALLOC_EVENT;
    event.malloc_body.size = size;
    event.malloc_body.stack = stack;
    event.malloc_body.pointer = pointer;
  });
}

void jni_free_occurred(void* pointer) {
  if (!_pipeline_runs_here()) return;
  call_stack* stack = walk_stack(_stack_depth, kJniSkip);
  if (stack == nullptr) return;
  _post_event(stack, [&](memory_event& event) {
    event.type = JNI_FREE_EVENT;
    event.free_body.pointer = pointer;
    event.free_body.stack = stack;
  });
}
