// The heap's core: the locked work behind every entry point (core.h) and the chunk work
// shared with the rest of the heap: merging and binning (dispose_chunk), in-place resizing
// (try_realloc_chunk), aligned allocation and the corruption reset. It calls nothing in
// front of it (the caches, the entry points).
// Every change of `_gm_` happens under the heap lock; the copy of a moving realloc and the
// zeroing of calloc run outside it, in the entry points.
#include <errno.h>

#include <cstring>

#include "heap/core.h"
#include "heap/heap_internal.h"

__attribute__((cold)) void _heap_forget(heap_state* m) {
  m->smallmap = 0;
  m->treemap = 0;
  m->dvsize = 0;
  m->topsize = 0;
  m->dv = nullptr;
  m->top = nullptr;
  m->seg.base = nullptr;
  m->seg.size = 0;
  m->seg.next = nullptr;
  for (unsigned i = 0; i < kTreeBins; ++i) m->treebins[i] = nullptr;
  init_bins(m);
  // Blocks handed out before stay readable and writable, but their neighbours are no
  // longer known: free and realloc must leave them alone from now on.
  _owner_map_forget_all();
  m->mflags |= kOwnerCheckBit;
  // The threads' caches hold blocks of the forgotten memory: they are forgotten with it.
  if (_heap_fork_page.cache_generation.load(std::memory_order_relaxed) != 0)
    _heap_new_cache_generation();
}

__attribute__((cold)) void reset_on_error(heap_state* m) {
  ++malloc_corruption_error_count;
  _heap_forget(m);
}

// dlmalloc's work under the lock. A reset met on the way empties the heap; the request is
// then served again from the emptied state, which means from fresh system memory.
__attribute__((always_inline)) static inline void* _malloc_locked(heap_state* m, size_t bytes) {
  for (;;) {
    size_t nb;
    if (bytes <= kMaxSmallRequest) {
      nb = _request2size(bytes);
      unsigned idx = _small_index(nb);
      uint32_t smallbits = m->smallmap >> idx;
      if (smallbits & 1) {  // exact fit
        heap_chunk* b = _smallbin_at(m, idx);
        heap_chunk* p = b->fd;
        if (!_unlink_first_small_chunk(m, b, p, idx)) continue;
        _set_inuse_and_pinuse(p, nb);
        return _chunk2mem(p);
      }
      if (nb > m->dvsize) {
        if (smallbits != 0) {  // the smallest larger small bin
          uint32_t leftbits = (smallbits << idx) & _left_bits(_idx2bit(idx));
          unsigned i = _bit2idx(leftbits & (0u - leftbits));
          heap_chunk* b = _smallbin_at(m, i);
          heap_chunk* p = b->fd;
          if (!_unlink_first_small_chunk(m, b, p, i)) continue;
          size_t rsize = _small_index2size(i) - nb;
          if (rsize < kMinChunkSize) {
            _set_inuse_and_pinuse(p, _small_index2size(i));
          } else {
            _set_size_and_pinuse_of_inuse_chunk(p, nb);
            heap_chunk* r = _chunk_plus(p, nb);
            _set_size_and_pinuse_of_free_chunk(r, rsize);
            if (!_replace_dv(m, r, rsize)) continue;
          }
          return _chunk2mem(p);
        }
        if (m->treemap != 0) {
          if (void* mem = tmalloc_small(m, nb)) return mem;
        }
      }
    } else if (bytes >= kMaxRequest) {
      nb = kMaxSize;  // fails in sys_alloc
    } else {
      nb = _pad_request(bytes);
      if (m->treemap != 0) {
        if (void* mem = tmalloc_large(m, nb)) return mem;
      }
    }

    if (nb <= m->dvsize) {
      size_t rsize = m->dvsize - nb;
      heap_chunk* p = m->dv;
      if (rsize >= kMinChunkSize) {
        heap_chunk* r = m->dv = _chunk_plus(p, nb);
        m->dvsize = rsize;
        _set_size_and_pinuse_of_free_chunk(r, rsize);
        _set_size_and_pinuse_of_inuse_chunk(p, nb);
      } else {
        size_t whole = m->dvsize;
        m->dvsize = 0;
        m->dv = nullptr;
        _set_inuse_and_pinuse(p, whole);
      }
      return _chunk2mem(p);
    }
    if (nb < m->topsize) {
      size_t rsize = m->topsize -= nb;
      heap_chunk* p = m->top;
      heap_chunk* r = m->top = _chunk_plus(p, nb);
      r->head = rsize | kPinuse;
      _set_size_and_pinuse_of_inuse_chunk(p, nb);
      return _chunk2mem(p);
    }
    return sys_alloc(m, nb);
  }
}

void* heap_malloc(size_t bytes) {
  heap_state* m = &_gm_;
  bool locked = _heap_lock(m);
  void* mem = _malloc_locked(m, bytes);
  _heap_unlock(m, locked);
  return mem;
}

size_t heap_allocate_many(size_t bytes, size_t n, void** blocks) {
  heap_state* m = &_gm_;
  bool locked = _heap_lock(m);
  size_t made = 0;
  while (made < n) {
    void* mem = _malloc_locked(m, bytes);
    if (mem == nullptr) break;
    blocks[made++] = mem;
  }
  _heap_unlock(m, locked);
  return made;
}

// First half of a release: a mapped chunk is unmapped; otherwise p (psize bytes) takes in
// a free predecessor. True when the release goes on with the successor; false when it is
// over (unmapped, absorbed by the dv, or a failed test). A predecessor below the least
// address is a usage error for dlfree (releasing), ignored, and corruption for a chunk the
// heap split off itself.
__attribute__((always_inline)) static inline bool _merge_backward(heap_state* m, heap_chunk*& p,
                                                                  size_t& psize, heap_chunk* next,
                                                                  bool releasing) {
  if (_pinuse(p)) return true;
  size_t prevsize = p->prev_foot;
  if (_is_mmapped(p)) {
    if (releasing) _note_mapped_release(m, psize);
    _unmap_chunk(m, p);
    return false;
  }
  heap_chunk* prev = _chunk_minus(p, prevsize);
  psize += prevsize;
  p = prev;
  if (!_ok_address(m, prev)) {
    if (!releasing) reset_on_error(m);
    return false;
  }
  if (p != m->dv) return _unlink_chunk(m, p, prevsize);
  if ((next->head & kInuseBits) == kInuseBits) {
    m->dvsize = psize;
    _set_free_with_pinuse(p, psize, next);
    return false;
  }
  return true;
}

// Second half of a release: p (psize bytes, already merged with a free predecessor) takes
// in the chunk after it when that one is free. True when p still has to go into a bin;
// false when it joined top or the dv, or a link test failed. Only dlfree (releasing) trims.
__attribute__((always_inline)) static inline bool _merge_forward(heap_state* m, heap_chunk*& p,
                                                                 size_t& psize, heap_chunk* next,
                                                                 bool releasing) {
  if (_cinuse(next)) {
    _set_free_with_pinuse(p, psize, next);
    return true;
  }
  if (next == m->top) {
    size_t tsize = m->topsize += psize;
    m->top = p;
    p->head = tsize | kPinuse;
    if (p == m->dv) {
      m->dv = nullptr;
      m->dvsize = 0;
    }
    if (releasing && _should_trim(m, tsize)) _auto_trim(m);
    return false;
  }
  if (next == m->dv) {
    size_t dsize = m->dvsize += psize;
    m->dv = p;
    _set_size_and_pinuse_of_free_chunk(p, dsize);
    return false;
  }
  size_t nsize = _chunksize(next);
  psize += nsize;
  if (!_unlink_chunk(m, next, nsize)) return false;
  _set_size_and_pinuse_of_free_chunk(p, psize);
  if (p == m->dv) {
    m->dvsize = psize;
    return false;
  }
  return true;
}

// dlfree's work under the lock. Each failed usage test ends the release silently.
static void _free_locked(heap_state* m, heap_chunk* p) {
  if (_block_forgotten(m, _chunk2mem(p))) return;
  if (!_ok_address(m, p) || !_is_inuse(p)) return;
  size_t psize = _chunksize(p);
  heap_chunk* next = _chunk_plus(p, psize);
  if (!_merge_backward(m, p, psize, next, true)) return;
  if (!_ok_next(p, next) || !_pinuse(next)) return;

  if (!_merge_forward(m, p, psize, next, true)) return;

  if (_is_small(psize)) {
    _insert_small_chunk(m, p, psize);
    return;
  }
  if (!insert_large_chunk(m, (heap_tree_chunk*)p, psize)) return;
  if (--m->release_checks == 0) release_unused_segments(m);
}

void heap_free(void* mem) {
  heap_state* m = &_gm_;
  bool locked = _heap_lock(m);
  _free_locked(m, _mem2chunk(mem));
  _heap_unlock(m, locked);
}

void* heap_free_and_malloc(void* mem, size_t bytes) {
  heap_state* m = &_gm_;
  bool locked = _heap_lock(m);
  _free_locked(m, _mem2chunk(mem));
  void* got = _malloc_locked(m, bytes);
  _heap_unlock(m, locked);
  return got;
}

void heap_free_chain(void* first, size_t n) {
  heap_state* m = &_gm_;
  bool locked = _heap_lock(m);
  for (void* mem = first; n != 0; --n) {
    void* next = *static_cast<void**>(mem);
    _free_locked(m, _mem2chunk(mem));
    mem = next;
  }
  _heap_unlock(m, locked);
}

void* heap_allocate_bookkeeping(size_t bytes) {
  heap_state* m = &_gm_;
  bool locked = _heap_lock(m);
  void* mem = _malloc_locked(m, bytes);
  if (mem != nullptr) {
    m->bookkeeping += _chunksize(_mem2chunk(mem));
    if (++m->bookkeeping_blocks > m->most_bookkeeping_blocks)
      m->most_bookkeeping_blocks = m->bookkeeping_blocks;
  }
  _heap_unlock(m, locked);
  return mem;
}

void heap_free_bookkeeping(void* mem) {
  heap_state* m = &_gm_;
  bool locked = _heap_lock(m);
  if (!_block_forgotten(m, mem)) {
    m->bookkeeping -= _chunksize(_mem2chunk(mem));
    --m->bookkeeping_blocks;
    _free_locked(m, _mem2chunk(mem));
  }
  _heap_unlock(m, locked);
}

void dispose_chunk(heap_state* m, heap_chunk* p, size_t psize) {
  heap_chunk* next = _chunk_plus(p, psize);
  if (!_merge_backward(m, p, psize, next, false)) return;
  if (!_ok_address(m, next)) {
    reset_on_error(m);
    return;
  }
  if (!_merge_forward(m, p, psize, next, false)) return;
  _insert_chunk(m, p, psize);
}

void* heap_calloc(size_t request) {
  heap_state* m = &_gm_;
  bool locked = _heap_lock(m);
  void* mem = _malloc_locked(m, request);
  bool fresh_mapping = mem != nullptr && _is_mmapped(_mem2chunk(mem));
  _heap_unlock(m, locked);
  if (mem != nullptr && !fresh_mapping) std::memset(mem, 0, request);
  return mem;
}

heap_chunk* try_realloc_chunk(heap_state* m, heap_chunk* p, size_t nb, bool can_move) {
  if (_block_forgotten(m, _chunk2mem(p))) return nullptr;
  size_t oldsize = _chunksize(p);
  heap_chunk* next = _chunk_plus(p, oldsize);
  if (!(_ok_address(m, p) && _is_inuse(p) && _ok_next(p, next) && _pinuse(next))) return nullptr;

  if (_is_mmapped(p)) return mmap_resize(m, p, nb, can_move);
  if (oldsize >= nb) {
    size_t rsize = oldsize - nb;
    if (rsize >= kMinChunkSize) {
      heap_chunk* r = _chunk_plus(p, nb);
      _set_inuse(p, nb);
      _set_inuse(r, rsize);
      dispose_chunk(m, r, rsize);
    }
    return p;
  }
  if (next == m->top) {
    if (oldsize + m->topsize <= nb) return nullptr;
    size_t newtopsize = oldsize + m->topsize - nb;
    heap_chunk* newtop = _chunk_plus(p, nb);
    _set_inuse(p, nb);
    newtop->head = newtopsize | kPinuse;
    m->top = newtop;
    m->topsize = newtopsize;
    return p;
  }
  if (next == m->dv) {
    size_t dvs = m->dvsize;
    if (oldsize + dvs < nb) return nullptr;
    size_t dsize = oldsize + dvs - nb;
    if (dsize >= kMinChunkSize) {
      heap_chunk* r = _chunk_plus(p, nb);
      heap_chunk* n = _chunk_plus(r, dsize);
      _set_inuse(p, nb);
      _set_size_and_pinuse_of_free_chunk(r, dsize);
      _clear_pinuse_of(n);
      m->dvsize = dsize;
      m->dv = r;
    } else {
      _set_inuse(p, oldsize + dvs);
      m->dvsize = 0;
      m->dv = nullptr;
    }
    return p;
  }
  if (!_cinuse(next)) {
    size_t nextsize = _chunksize(next);
    if (oldsize + nextsize < nb) return nullptr;
    size_t rsize = oldsize + nextsize - nb;
    if (!_unlink_chunk(m, next, nextsize)) return nullptr;
    if (rsize < kMinChunkSize) {
      _set_inuse(p, oldsize + nextsize);
    } else {
      heap_chunk* r = _chunk_plus(p, nb);
      _set_inuse(p, nb);
      _set_inuse(r, rsize);
      dispose_chunk(m, r, rsize);
    }
    return p;
  }
  return nullptr;
}

void* heap_resize_in_place(void* mem, size_t bytes, size_t* usable) {
  heap_state* m = &_gm_;
  heap_chunk* oldp = _mem2chunk(mem);
  bool locked = _heap_lock(m);
  heap_chunk* newp = try_realloc_chunk(m, oldp, _request2size(bytes), true);
  // Read under the lock, and only while the block still stands where it stood.
  if (newp == nullptr) *usable = _chunksize(oldp) - _overhead_for(oldp);
  _heap_unlock(m, locked);
  return newp == nullptr ? nullptr : _chunk2mem(newp);
}

// internal_memalign: the block is taken and cut under one acquisition of the lock.
void* heap_memalign(size_t alignment, size_t bytes) {
  // Above half the word no power of two is left to round up to (glibc's EINVAL).
  if (alignment > kMaxSize / 2 + 1) {
    errno = EINVAL;
    return nullptr;
  }
  if (alignment < kMinChunkSize) alignment = kMinChunkSize;
  if ((alignment & (alignment - 1)) != 0) {
    size_t a = kMinChunkSize;
    while (a < alignment) a <<= 1;
    alignment = a;
  }
  if (bytes >= kMaxRequest - alignment) {
    errno = ENOMEM;
    return nullptr;
  }
  size_t nb = _request2size(bytes);
  heap_state* m = &_gm_;
  bool locked = _heap_lock(m);
  char* mem = (char*)_malloc_locked(m, nb + alignment + kMinChunkSize - kChunkOverhead);
  if (mem == nullptr) {
    _heap_unlock(m, locked);
    return nullptr;
  }
  heap_chunk* p = _mem2chunk(mem);
  if (((uintptr_t)mem & (alignment - 1)) != 0) {
    // The aligned chunk starts at the first aligned user address whose lead leaves room
    // for a minimum chunk in front.
    char* br = (char*)_mem2chunk((void*)(((uintptr_t)mem + alignment - 1) & -alignment));
    char* pos = (size_t)(br - (char*)p) >= kMinChunkSize ? br : br + alignment;
    heap_chunk* newp = (heap_chunk*)pos;
    size_t leadsize = (size_t)(pos - (char*)p);
    size_t newsize = _chunksize(p) - leadsize;
    if (_is_mmapped(p)) {
      newp->prev_foot = p->prev_foot + leadsize;
      newp->head = newsize;
    } else {
      _set_inuse(newp, newsize);
      _set_inuse(p, leadsize);
      dispose_chunk(m, p, leadsize);
    }
    p = newp;
  }
  if (!_is_mmapped(p)) {
    size_t size = _chunksize(p);
    if (size > nb + kMinChunkSize) {
      size_t rsize = size - nb;
      heap_chunk* rem = _chunk_plus(p, nb);
      _set_inuse(p, nb);
      _set_inuse(rem, rsize);
      dispose_chunk(m, rem, rsize);
    }
  }
  _heap_unlock(m, locked);
  return _chunk2mem(p);
}
