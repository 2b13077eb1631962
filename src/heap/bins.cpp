// Tree bins: free chunks of 256 bytes and more, one bitwise trie per bin, keyed by the size
// bits below the bin's two leading bits; equal sizes share a ring hanging off one node.
// Also the small bins' set-up. Everything here runs with the heap lock held. Every link
// followed is tested against the least address first; a failed test resets the heap.
#include "heap/heap_internal.h"

void init_bins(heap_state* m) {
  for (unsigned i = 0; i < kSmallBins; ++i) {
    heap_chunk* bin = _smallbin_at(m, i);
    bin->fd = bin->bk = bin;
  }
}

static heap_tree_chunk* _leftmost_child(const heap_tree_chunk* t) {
  return t->child[0] != nullptr ? t->child[0] : t->child[1];
}

bool insert_large_chunk(heap_state* m, heap_tree_chunk* x, size_t s) {
  unsigned i = _compute_tree_index(s);
  heap_tree_chunk** h = _treebin_at(m, i);
  x->index = i;
  x->child[0] = x->child[1] = nullptr;
  if (!(m->treemap & _idx2bit(i))) {
    m->treemap |= _idx2bit(i);
    *h = x;
    x->parent = (heap_tree_chunk*)h;
    x->fd = x->bk = x;
    return true;
  }
  heap_tree_chunk* t = *h;
  size_t k = s << _leftshift_for_tree_index(i);
  for (;;) {
    if (_chunksize((heap_chunk*)t) != s) {
      heap_tree_chunk** c = &t->child[(k >> 63) & 1];
      k <<= 1;
      if (*c != nullptr) {
        t = *c;
      } else if (_ok_address(m, c)) {
        *c = x;
        x->parent = t;
        x->fd = x->bk = x;
        return true;
      } else {
        break;
      }
    } else {
      heap_tree_chunk* f = t->fd;
      if (!(_ok_address(m, t) && _ok_address(m, f))) break;
      t->fd = f->bk = x;
      x->fd = f;
      x->bk = t;
      x->parent = nullptr;
      return true;
    }
  }
  reset_on_error(m);
  return false;
}

// Detaches x's replacement r (the deepest rightmost descendant) from its place; r may be null.
static bool _take_replacement(heap_state* m, heap_tree_chunk* x, heap_tree_chunk** out) {
  heap_tree_chunk** rp = &x->child[1];
  heap_tree_chunk* r = *rp;
  if (r == nullptr) {
    rp = &x->child[0];
    r = *rp;
  }
  if (r != nullptr) {
    for (;;) {
      heap_tree_chunk** cp = &r->child[1];
      if (*cp == nullptr) cp = &r->child[0];
      if (*cp == nullptr) break;
      rp = cp;
      r = *cp;
    }
    if (!_ok_address(m, rp)) return false;
    *rp = nullptr;
  }
  *out = r;
  return true;
}

bool unlink_large_chunk(heap_state* m, heap_tree_chunk* x) {
  heap_tree_chunk* xp = x->parent;
  heap_tree_chunk* r;
  if (x->bk != x) {
    heap_tree_chunk* f = x->fd;
    r = x->bk;
    if (!(_ok_address(m, f) && f->bk == x && r->fd == x)) {
      reset_on_error(m);
      return false;
    }
    f->bk = r;
    r->fd = f;
  } else if (!_take_replacement(m, x, &r)) {
    reset_on_error(m);
    return false;
  }
  if (xp == nullptr) return true;  // x hung in a ring below its node
  heap_tree_chunk** h = _treebin_at(m, x->index);
  if (x == *h) {
    *h = r;
    if (r == nullptr) m->treemap &= ~_idx2bit(x->index);
  } else if (_ok_address(m, xp)) {
    xp->child[xp->child[0] == x ? 0 : 1] = r;
  } else {
    reset_on_error(m);
    return false;
  }
  if (r == nullptr) return true;
  if (!_ok_address(m, r)) {
    reset_on_error(m);
    return false;
  }
  r->parent = xp;
  for (int side = 0; side < 2; ++side) {
    heap_tree_chunk* c = x->child[side];
    if (c == nullptr) continue;
    if (!_ok_address(m, c)) {
      reset_on_error(m);
      return false;
    }
    r->child[side] = c;
    c->parent = r;
  }
  return true;
}

// Hands out v for nb bytes; a remainder of a minimum chunk or more is split off and goes
// to the dv (to_dv) or back into the bins. Null after a reset.
static void* _use_tree_chunk(heap_state* m, heap_tree_chunk* t, size_t nb, size_t rsize,
                             bool to_dv) {
  heap_chunk* v = (heap_chunk*)t;
  heap_chunk* r = _chunk_plus(v, nb);
  if (!_ok_address(m, v) || !_ok_next(v, r)) {
    reset_on_error(m);
    return nullptr;
  }
  if (!unlink_large_chunk(m, t)) return nullptr;
  if (rsize < kMinChunkSize) {
    _set_inuse_and_pinuse(v, rsize + nb);
  } else {
    _set_size_and_pinuse_of_inuse_chunk(v, nb);
    _set_size_and_pinuse_of_free_chunk(r, rsize);
    bool ok = to_dv ? _replace_dv(m, r, rsize) : _insert_chunk(m, r, rsize);
    if (!ok) return nullptr;
  }
  return _chunk2mem(v);
}

void* tmalloc_small(heap_state* m, size_t nb) {
  unsigned i = _bit2idx(m->treemap & (0u - m->treemap));
  heap_tree_chunk* v = *_treebin_at(m, i);
  heap_tree_chunk* t = v;
  size_t rsize = _chunksize((heap_chunk*)t) - nb;
  while ((t = _leftmost_child(t)) != nullptr) {
    size_t trem = _chunksize((heap_chunk*)t) - nb;
    if (trem < rsize) {
      rsize = trem;
      v = t;
    }
  }
  return _use_tree_chunk(m, v, nb, rsize, true);
}

void* tmalloc_large(heap_state* m, size_t nb) {
  heap_tree_chunk* v = nullptr;
  size_t rsize = -nb;  // unsigned: larger than any remainder
  unsigned idx = _compute_tree_index(nb);
  heap_tree_chunk* t = *_treebin_at(m, idx);
  if (t != nullptr) {
    // Walk nb's path, remembering the subtree of larger sizes last passed on the way.
    size_t sizebits = nb << _leftshift_for_tree_index(idx);
    heap_tree_chunk* rst = nullptr;
    for (;;) {
      size_t trem = _chunksize((heap_chunk*)t) - nb;
      if (trem < rsize) {
        v = t;
        rsize = trem;
        if (rsize == 0) {
          t = nullptr;  // exact fit: nothing smaller below
          break;
        }
      }
      heap_tree_chunk* rt = t->child[1];
      t = t->child[(sizebits >> 63) & 1];
      if (rt != nullptr && rt != t) rst = rt;
      if (t == nullptr) {
        t = rst;
        break;
      }
      sizebits <<= 1;
    }
  }
  if (t == nullptr && v == nullptr) {
    uint32_t leftbits = _left_bits(_idx2bit(idx)) & m->treemap;
    if (leftbits != 0) t = *_treebin_at(m, _bit2idx(leftbits & (0u - leftbits)));
  }
  while (t != nullptr) {
    size_t trem = _chunksize((heap_chunk*)t) - nb;
    if (trem < rsize) {
      rsize = trem;
      v = t;
    }
    t = _leftmost_child(t);
  }
  if (v == nullptr || rsize >= m->dvsize - nb) return nullptr;
  return _use_tree_chunk(m, v, nb, rsize, false);
}
