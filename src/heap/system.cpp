// The heap's link to the kernel: obtaining memory (break first, then mappings), the
// segment list with its records and fenceposts, directly mapped chunks, trimming and the
// release of empty mapped segments, and the footprint figures with their limit. Entered
// only with the heap lock held; `malloc_global_mutex` is taken around every sbrk sequence.
// The owner map follows every region gained or given back (before a region is given back,
// so that a lock-free reader never takes the next owner's memory for ours).
#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include "heap/heap_internal.h"

static char* const kFailed = (char*)~uintptr_t{0};

// Giving memory back runs inside free, which leaves errno as it found it (as glibc's has
// since 2.33): code that frees on an error path reads errno afterwards. A failed munmap,
// mremap or break change underneath is the heap's business alone.
struct errno_keeper {
  int saved = errno;
  ~errno_keeper() { errno = saved; }
};

// Every request that cannot be met sets ENOMEM, also when the heap refuses it itself.
static void* _refuse() {
  errno = ENOMEM;
  return nullptr;
}
// A request refused for want of memory (the footprint limit, or the kernel): the bytes the
// threads' caches hold must serve the next ones.
static void* _refuse_starving() {
  _heap_starve_caches();
  return _refuse();
}

static char* _sbrk(intptr_t increment) {
  void* r = sbrk(increment);
  return r == (void*)-1 ? kFailed : (char*)r;
}

static char* _mmap_region(size_t size) {
  void* r = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return r == MAP_FAILED ? kFailed : (char*)r;
}

static void _lower_least_addr(heap_state* m, char* base) {
  if (m->least_addr == nullptr || base < m->least_addr) m->least_addr = base;
}

// True when a footprint limit is set and adding size would wrap or pass it.
static bool _over_limit(const heap_state* m, size_t size) {
  if (m->footprint_limit == 0) return false;
  size_t fp = m->footprint + size;
  return fp <= m->footprint || fp > m->footprint_limit;
}

// An extension of the break where the heap ends asks for this much more than the request
// needs, where the footprint limit leaves room for it, as glibc's top pad does: a heap that
// grew by just what each request needs would make a system call under the heap lock for
// every few blocks (a thread's cache is filled a batch at a time), while every other thread
// waits on the lock. A first region, or a new segment from the break, takes what the
// request needs.
static constexpr size_t kTopPad = 128 * 1024;
static size_t _with_top_pad(const heap_state* m, size_t size) {
  if (size >= kHalfMaxSize - kTopPad || _over_limit(m, size + kTopPad)) return size;
  return size + kTopPad;
}

heap_segment* segment_holding(heap_state* m, const char* addr) {
  for (heap_segment* sp = &m->seg; sp != nullptr; sp = sp->next)
    if (_segment_holds(sp, addr)) return sp;
  return nullptr;
}

bool has_segment_link(heap_state* m, const heap_segment* ss) {
  for (heap_segment* sp = &m->seg; sp != nullptr; sp = sp->next)
    if (_segment_holds(ss, sp)) return true;
  return false;
}

void init_top(heap_state* m, heap_chunk* p, size_t psize) {
  size_t offset = _align_offset(_chunk2mem(p));
  p = _chunk_plus(p, offset);
  // A region that does not start 16-aligned (a break left odd by someone else) would give
  // top a size that is no multiple of 16: the few bytes short of one stay unused.
  psize = (psize - offset) & ~kAlignMask;
  m->top = p;
  m->topsize = psize;
  p->head = psize | kPinuse;
  _chunk_plus(p, psize)->head = kTopFootSize;
  m->trim_check = mparams.trim_threshold;
}

// ---- Directly mapped chunks -----------------------------------------------------------------

static void _write_mmap_trailer(heap_chunk* p, size_t psize) {
  _chunk_plus(p, psize)->head = kFencepostHead;
  _chunk_plus(p, psize + kWord)->head = 0;
}

void* mmap_alloc(heap_state* m, size_t nb) {
  size_t mmsize = _page_align(nb + 7 * kWord + kAlignMask);
  if (_over_limit(m, mmsize) || mmsize <= nb) return nullptr;
  char* mm = _mmap_region(mmsize);
  if (mm == kFailed) return nullptr;
  if (!_owner_map_add(mm, mmsize)) {
    munmap(mm, mmsize);
    return nullptr;
  }
  size_t offset = _align_offset(_chunk2mem(mm));
  size_t psize = mmsize - offset - kMmapFootPad;
  heap_chunk* p = (heap_chunk*)(mm + offset);
  p->prev_foot = offset;
  p->head = psize;
  _write_mmap_trailer(p, psize);
  _lower_least_addr(m, mm);
  _note_footprint(m, mmsize);
  _heap_feed_caches();
  return _chunk2mem(p);
}

void _unmap_chunk(heap_state* m, heap_chunk* p) {
  errno_keeper keep;
  size_t lead = p->prev_foot;
  char* base = (char*)p - lead;
  size_t length = _chunksize(p) + lead + kMmapFootPad;
  _owner_map_remove(base, length);
  if (munmap(base, length) == 0) {
    m->footprint -= length;
  } else {
    _owner_map_add(base, length);
  }
}

static bool _thresholds_follow() {
  return !__atomic_load_n(&mparams.thresholds_fixed, __ATOMIC_RELAXED);
}

static void _set_trim_threshold(heap_state* m, size_t size) {
  __atomic_store_n(&mparams.trim_threshold, size, __ATOMIC_RELAXED);
  // The current top keeps the new threshold too (a suspended trim stays suspended).
  if (m->trim_check < size) m->trim_check = size;
}

__attribute__((cold)) void _raise_thresholds(heap_state* m, size_t size) {
  if (size > kMaxDynamicMmapThreshold || !_thresholds_follow()) return;
  __atomic_store_n(&mparams.mmap_threshold, size, __ATOMIC_RELAXED);
  if (mparams.trim_threshold < 2 * size) _set_trim_threshold(m, 2 * size);
}

__attribute__((cold)) void _auto_trim(heap_state* m) {
  size_t top = m->topsize;
  size_t threads = m->most_bookkeeping_blocks;
  if (threads > 1 && _thresholds_follow() && mparams.mmap_threshold > kDefaultMmapThreshold) {
    size_t each = mparams.trim_threshold;
    size_t kept =
        each < kMaxDynamicTrimThreshold / threads ? threads * each : kMaxDynamicTrimThreshold;
    if (top <= kept) return;
  }
  if (sys_trim(m, 0) && _thresholds_follow() && mparams.mmap_threshold > kDefaultMmapThreshold)
    m->trimmed_top = top;
}

// The heap grows by a region of its own: memory given back by an automatic trim since the
// last growth is needed again.
static void _note_growth(heap_state* m) {
  size_t top = m->trimmed_top;
  if (__builtin_expect(top == 0, 1)) return;
  m->trimmed_top = 0;
  if (!_thresholds_follow()) return;
  // Twice the top that went: the working set moves about, and a threshold just above the
  // last top would be passed again by a little.
  size_t raised = top < kMaxDynamicTrimThreshold / 2 ? 2 * top : kMaxDynamicTrimThreshold;
  if (mparams.trim_threshold < raised) _set_trim_threshold(m, raised);
}

heap_chunk* mmap_resize(heap_state* m, heap_chunk* oldp, size_t nb, bool can_move) {
  size_t oldsize = _chunksize(oldp);
  if (_is_small(nb)) return nullptr;  // never shrink a mapping to a small chunk
  if (oldsize >= nb + kWord && (oldsize - nb) <= (mparams.granularity << 1)) return oldp;
  size_t offset = oldp->prev_foot;
  size_t oldmmsize = oldsize + offset + kMmapFootPad;
  // The lead counts too: an aligned block can start far into its mapping.
  size_t newmmsize = _page_align(nb + 7 * kWord + kAlignMask + offset);
  char* oldbase = (char*)oldp - offset;
  _owner_map_remove(oldbase, oldmmsize);
  void* cp = mremap(oldbase, oldmmsize, newmmsize, can_move ? MREMAP_MAYMOVE : 0);
  if (cp == MAP_FAILED) {
    _owner_map_add(oldbase, oldmmsize);
    return nullptr;
  }
  _owner_map_add(cp, newmmsize);
  heap_chunk* newp = (heap_chunk*)((char*)cp + offset);
  size_t psize = newmmsize - offset - kMmapFootPad;
  newp->head = psize;
  _write_mmap_trailer(newp, psize);
  _lower_least_addr(m, (char*)cp);
  m->footprint -= oldmmsize;
  _note_footprint(m, newmmsize);
  return newp;
}

// ---- Segments -----------------------------------------------------------------------------

void* prepend_alloc(heap_state* m, char* newbase, char* oldbase, size_t nb) {
  heap_chunk* p = _align_as_chunk(newbase);
  heap_chunk* oldfirst = _align_as_chunk(oldbase);
  size_t psize = (size_t)((char*)oldfirst - (char*)p);
  heap_chunk* q = _chunk_plus(p, nb);
  size_t qsize = psize - nb;
  _set_size_and_pinuse_of_inuse_chunk(p, nb);
  if (oldfirst == m->top) {
    size_t tsize = m->topsize += qsize;
    m->top = q;
    q->head = tsize | kPinuse;
  } else if (oldfirst == m->dv) {
    size_t dsize = m->dvsize += qsize;
    m->dv = q;
    _set_size_and_pinuse_of_free_chunk(q, dsize);
  } else {
    if (!_is_inuse(oldfirst)) {
      size_t nsize = _chunksize(oldfirst);
      if (!_unlink_chunk(m, oldfirst, nsize)) return _chunk2mem(p);
      oldfirst = _chunk_plus(oldfirst, nsize);
      qsize += nsize;
    }
    _set_free_with_pinuse(q, qsize, oldfirst);
    _insert_chunk(m, q, qsize);
  }
  return _chunk2mem(p);
}

void add_segment(heap_state* m, char* tbase, size_t tsize, uint32_t mmapped) {
  char* old_top = (char*)m->top;
  heap_segment* oldsp = segment_holding(m, old_top);
  char* old_end = oldsp->base + oldsp->size;
  // The record chunk goes just below the old end, leaving room for fenceposts after it.
  char* rawsp = old_end - (kSegmentRecordChunk + 4 * kWord + kAlignMask);
  char* asp = rawsp + _align_offset(_chunk2mem(rawsp));
  char* csp = asp < old_top + kMinChunkSize ? old_top : asp;
  heap_chunk* sp = (heap_chunk*)csp;
  heap_segment* ss = (heap_segment*)_chunk2mem(sp);
  heap_chunk* tnext = _chunk_plus(sp, kSegmentRecordChunk);

  init_top(m, (heap_chunk*)tbase, tsize - kTopFootSize);

  _set_size_and_pinuse_of_inuse_chunk(sp, kSegmentRecordChunk);
  *ss = m->seg;
  m->seg.base = tbase;
  m->seg.size = tsize;
  m->seg.sflags = mmapped;
  m->seg.next = ss;

  for (heap_chunk* p = tnext;; p = _chunk_plus(p, kWord)) {
    p->head = kFencepostHead;
    if ((char*)&_chunk_plus(p, kWord)->head >= old_end) break;
  }

  if (csp != old_top) {  // what is left of the old top becomes an ordinary free chunk
    heap_chunk* q = (heap_chunk*)old_top;
    size_t psize = (size_t)(csp - old_top);
    _set_free_with_pinuse(q, psize, sp);
    _insert_chunk(m, q, psize);
  }
}

// Step 4 of sys_alloc: the break, contiguous with the heap where possible. Returns the
// region's base or kFailed; sets *size.
static char* _extend_break(heap_state* m, size_t nb, size_t asize, size_t* size) {
  char* tbase = kFailed;
  char* br = kFailed;
  size_t ssize = asize;
  heap_segment* ss = m->top == nullptr ? nullptr : segment_holding(m, (char*)m->top);
  _acquire_lock(&malloc_global_mutex);
  if (ss == nullptr) {
    char* base = _sbrk(0);
    if (base != kFailed) {
      size_t misalign = (uintptr_t)base & (mparams.page_size - 1);
      if (misalign != 0) ssize += mparams.page_size - misalign;
      size_t fp = m->footprint + ssize;
      if (ssize > nb && ssize < kHalfMaxSize &&
          (m->footprint_limit == 0 || (fp > m->footprint && fp <= m->footprint_limit))) {
        br = _sbrk((intptr_t)ssize);
        if (br == base) tbase = base;
      }
    }
  } else {
    ssize = _granularity_align(_with_top_pad(m, nb - m->topsize + kSysAllocPadding));
    if (ssize < kHalfMaxSize) {
      br = _sbrk((intptr_t)ssize);
      if (br == ss->base + ss->size) tbase = br;
    }
  }
  if (tbase == kFailed && br != kFailed) {
    // The break gave memory elsewhere: keep it as a region of its own when it is enough.
    if (ssize < kHalfMaxSize && ssize < nb + kSysAllocPadding) {
      size_t esize = _granularity_align(nb + kSysAllocPadding - ssize);
      if (esize < kHalfMaxSize) {
        if (_sbrk((intptr_t)esize) != kFailed) {
          ssize += esize;
        } else {
          _sbrk(-(intptr_t)ssize);
          br = kFailed;
        }
      }
    }
    if (br != kFailed) tbase = br;
  }
  if (tbase == kFailed) m->mflags |= kNoncontiguousBit;
  _release_lock(&malloc_global_mutex);
  *size = ssize;
  return tbase;
}

void* sys_alloc(heap_state* m, size_t nb) {
  _ensure_initialization();
  if ((m->mflags & kUseMmapBit) && nb >= mparams.mmap_threshold && m->topsize != 0) {
    if (void* mem = mmap_alloc(m, nb)) return mem;
  }
  size_t asize = _granularity_align(nb + kSysAllocPadding);
  if (asize <= nb) return _refuse();
  if (_over_limit(m, asize)) return _refuse_starving();

  char* tbase = kFailed;
  size_t tsize = 0;
  uint32_t mmap_flag = 0;
  if (!(m->mflags & kNoncontiguousBit)) tbase = _extend_break(m, nb, asize, &tsize);
  if (tbase == kFailed) {
    // Padded as the break's extensions are once the heap has memory: a heap that takes its
    // memory by mappings only would otherwise map a page or so per refill of a cache.
    size_t msize = m->top != nullptr ? _granularity_align(_with_top_pad(m, asize)) : asize;
    char* mp = _mmap_region(msize);
    if (mp != kFailed) {
      tbase = mp;
      tsize = msize;
      mmap_flag = kSegmentMmapped;
    }
  }
  // The break once more, wherever it lies, unless the heap must stay off it.
  if (tbase == kFailed && asize < kHalfMaxSize && !(mparams.default_mflags & kNoncontiguousBit)) {
    _acquire_lock(&malloc_global_mutex);
    char* br = _sbrk((intptr_t)asize);
    char* end = _sbrk(0);
    _release_lock(&malloc_global_mutex);
    if (br != kFailed && end != kFailed && br < end) {
      size_t ssize = (size_t)(end - br);
      if (ssize > nb + kTopFootSize) {
        tbase = br;
        tsize = ssize;
      }
    }
  }
  if (tbase == kFailed || !_owner_map_add(tbase, tsize)) {
    // Without room in the owner map a region cannot be used; a mapping goes back.
    if (tbase != kFailed && mmap_flag) munmap(tbase, tsize);
    return _refuse_starving();
  }

  _note_footprint(m, tsize);
  _note_growth(m);
  _heap_feed_caches();
  if (m->top == nullptr) {
    _lower_least_addr(m, tbase);
    m->seg.base = tbase;
    m->seg.size = tsize;
    m->seg.sflags = mmap_flag;
    m->magic = mparams.magic;
    m->release_checks = kMaxReleaseCheckRate;
    init_bins(m);
    init_top(m, (heap_chunk*)tbase, tsize - kTopFootSize);
  } else {
    heap_segment* sp = &m->seg;
    while (sp != nullptr && tbase != sp->base + sp->size) sp = sp->next;
    if (sp != nullptr && (sp->sflags & kSegmentMmapped) == mmap_flag &&
        _segment_holds(sp, m->top)) {
      sp->size += tsize;
      init_top(m, m->top, m->topsize + tsize);
    } else {
      _lower_least_addr(m, tbase);
      sp = &m->seg;
      while (sp != nullptr && sp->base != tbase + tsize) sp = sp->next;
      if (sp != nullptr && (sp->sflags & kSegmentMmapped) == mmap_flag) {
        char* oldbase = sp->base;
        sp->base = tbase;
        sp->size += tsize;
        return prepend_alloc(m, tbase, oldbase, nb);
      }
      add_segment(m, tbase, tsize, mmap_flag);
    }
  }

  if (nb < m->topsize) {
    size_t rsize = m->topsize -= nb;
    heap_chunk* p = m->top;
    heap_chunk* r = m->top = _chunk_plus(p, nb);
    r->head = rsize | kPinuse;
    _set_size_and_pinuse_of_inuse_chunk(p, nb);
    return _chunk2mem(p);
  }
  return _refuse();
}

// ---- Giving memory back -------------------------------------------------------------------

size_t release_unused_segments(heap_state* m) {
  errno_keeper keep;
  size_t released = 0;
  size_t nsegs = 0;
  heap_segment* pred = &m->seg;
  heap_segment* sp = pred->next;
  while (sp != nullptr) {
    char* base = sp->base;
    size_t size = sp->size;
    heap_segment* next = sp->next;
    ++nsegs;
    if (_is_mmapped_segment(sp)) {
      heap_chunk* p = _align_as_chunk(base);
      size_t psize = _chunksize(p);
      if (!_is_inuse(p) && (char*)p + psize >= base + size - kTopFootSize) {
        heap_tree_chunk* tp = (heap_tree_chunk*)p;
        if (p == m->dv) {
          m->dv = nullptr;
          m->dvsize = 0;
        } else if (!unlink_large_chunk(m, tp)) {
          return released;  // reset: the list is gone
        }
        _owner_map_remove(base, size);
        if (munmap(base, size) == 0) {
          released += size;
          m->footprint -= size;
          sp = pred;
          sp->next = next;
        } else {
          _owner_map_add(base, size);
          insert_large_chunk(m, tp, psize);
        }
      }
    }
    pred = sp;
    sp = next;
  }
  m->release_checks = nsegs > kMaxReleaseCheckRate ? nsegs : kMaxReleaseCheckRate;
  return released;
}

int sys_trim(heap_state* m, size_t pad) {
  errno_keeper keep;
  size_t released = 0;
  _ensure_initialization();
  if (pad >= kMaxRequest || m->top == nullptr) return 0;
  pad += kTopFootSize;
  if (m->topsize > pad) {
    size_t unit = mparams.granularity;
    size_t extra = ((m->topsize - pad + (unit - 1)) / unit - 1) * unit;
    heap_segment* sp = segment_holding(m, (char*)m->top);
    if (extra != 0 && _is_mmapped_segment(sp)) {
      if (sp->size >= extra && !has_segment_link(m, sp)) {
        size_t newsize = sp->size - extra;
        _owner_map_remove(sp->base + newsize, extra);
        if (mremap(sp->base, sp->size, newsize, 0) != MAP_FAILED ||
            munmap(sp->base + newsize, extra) == 0) {
          released = extra;
        } else {
          _owner_map_add(sp->base + newsize, extra);
        }
      }
    } else if (extra != 0) {
      if (extra >= kHalfMaxSize) extra = kHalfMaxSize + 1 - unit;
      char* end = sp->base + sp->size;
      _acquire_lock(&malloc_global_mutex);
      if (_sbrk(0) == end) {
        // Readers must stop taking the tail for ours before anyone else can get it.
        _owner_map_remove(end - extra, extra);
        char* rel_br = _sbrk(-(intptr_t)extra);
        char* new_br = _sbrk(0);
        if (rel_br != kFailed && new_br != kFailed && new_br < end)
          released = (size_t)(end - new_br);
        if (released < extra) _owner_map_add(end - extra, extra - released);
      }
      _release_lock(&malloc_global_mutex);
    }
    if (released != 0) {
      sp->size -= released;
      m->footprint -= released;
      init_top(m, m->top, m->topsize - released);
    }
  }
  released += release_unused_segments(m);
  if (released == 0 && m->topsize > m->trim_check) m->trim_check = kMaxSize;
  return released != 0 ? 1 : 0;
}
