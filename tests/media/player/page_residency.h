// What the system holds of a stretch of memory, for the tests and benchmarks of the decoded
// accompaniment's pages: whether its pages are in memory (mincore), whether they are mapped into
// this process (so that reading them takes no fault at all), and pushing them out as memory
// pressure would.
#pragma once

#include <cstddef>

namespace media::testing {

// The file mapped at [from, from + bytes), written back and pushed out of memory, as the
// system does under memory pressure: the pages this process maps (MADV_PAGEOUT) and those it
// does not (POSIX_FADV_DONTNEED), of the whole file. Pages locked in memory stay. False with
// errno set when no file is mapped there or the system does not push pages out (MADV_PAGEOUT
// needs Linux 5.4).
bool pushOut(const void* from, std::size_t bytes);

// Of the pages of [from, from + bytes): how many are in memory (mincore), and how many are
// mapped into this process (/proc/self/pagemap), so that a read of them takes no page fault.
// Both -1 where the system does not say.
long residentPages(const void* from, std::size_t bytes);
long mappedPages(const void* from, std::size_t bytes);
// Of the pages of [from, from + bytes): how many are locked in memory (mlock), so that the
// system keeps them there whatever the pressure; -1 where the system does not say.
long lockedPages(const void* from, std::size_t bytes);
// The number of pages [from, from + bytes) spans.
long pagesOf(const void* from, std::size_t bytes);

}  // namespace media::testing
