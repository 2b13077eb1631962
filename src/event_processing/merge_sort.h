// A bottom-up merge sort over an array and scratch of the same size, for the processing
// code that sorts without the standard library: stable, and no memory of its own.
#ifndef QUORBEL_EVENT_PROCESSING_MERGE_SORT_H
#define QUORBEL_EVENT_PROCESSING_MERGE_SORT_H

#include <cstddef>

// Sorts items[0, n) by before; the runs pass back and forth between items and scratch, and
// the sorted array ends in whichever of the two is returned.
template <typename T, typename Before>
T* merge_sort(T* items, T* scratch, size_t n, Before before) {
  T* from = items;
  T* to = scratch;
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t low = 0; low < n; low += 2 * width) {
      const size_t middle = low + width < n ? low + width : n;
      const size_t high = low + 2 * width < n ? low + 2 * width : n;
      size_t i = low, j = middle, out = low;
      while (i < middle && j < high) to[out++] = before(from[j], from[i]) ? from[j++] : from[i++];
      while (i < middle) to[out++] = from[i++];
      while (j < high) to[out++] = from[j++];
    }
    T* swap = from;
    from = to;
    to = swap;
  }
  return from;
}

#endif  // QUORBEL_EVENT_PROCESSING_MERGE_SORT_H
