// The quicksort behind ut_qsort and ArrayQsort, over any element store.
//
// Store must offer, for element indexes i and j:
//   int ComparePivot(int64_t i)  compare(element i, pivot)
//   int CompareNext(int64_t i)   compare(element i, element i + 1)
//   void TakePivot(int64_t i)    copies element i aside as the pivot
//   void Swap(int64_t i, int64_t j)
// A range already in order is left at once; otherwise the middle element is the pivot and
// out-of-place pairs are exchanged from both ends. The smaller part recurses and the larger
// loops, so the depth stays logarithmic; the parts are disjoint, so the result does not
// depend on the order in which they are done.
#pragma once

#include <cstdint>

template <class Store>
void CoreQuickSort(Store& s, int64_t lo, int64_t hi) {
  while (lo < hi) {
    bool ordered = true;
    for (int64_t i = lo; i < hi && ordered; ++i) ordered = s.CompareNext(i) <= 0;
    if (ordered) return;
    s.TakePivot(lo + (hi - lo) / 2);
    int64_t i = lo, j = hi;
    while (i <= j) {
      while (s.ComparePivot(i) < 0) ++i;
      while (s.ComparePivot(j) > 0) --j;
      if (i <= j) {
        if (i != j) s.Swap(i, j);
        ++i;
        --j;
      }
    }
    if (j - lo < hi - i) {
      CoreQuickSort(s, lo, j);
      lo = i;
    } else {
      CoreQuickSort(s, i, hi);
      hi = j;
    }
  }
}
